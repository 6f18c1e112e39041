// The registration species on the runtime's manual clock: the REGISTER it
// builds, challenges, refresh times, retry delays, de-registration, the
// outbound check, GRUUs, transport failures and connection loss, with
// recording species for the user agent, the stack and the event species.
#include <glib.h>

#include <string>
#include <vector>

#include "SipRegHarness.h"
#include "sip/siptrnsp.h"
#include "sipregctl.h"

namespace {

using regtest::Harness;
using regtest::header;
using regtest::kEvNotify;
using regtest::kStack;
using regtest::kUa;
using regtest::record;
using regtest::reg;
using regtest::Seen;

// Its host equals the address in kRegistrar without the port. Because it has an "@", the request
// line takes that host; a name without "@" gets the registrar's text appended instead.
constexpr const char* kAor = "sip:alice@192.0.2.50";
const std::vector<std::string> kRegistrar = {"192.0.2.50:5060"};

// Without a CRLF, find gives npos and the whole text comes back, so an empty request yields an
// empty line and not an exception.
std::string requestLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// Used to compare dialog tags between requests, since their values are not known beforehand. With
// no ";" after the tag, the length is computed from npos and comes out huge; substr cuts it at the
// end of the text, so "<sip:a@b>;tag=xyz" still gives "xyz".
std::string tagOf(const std::string& nameAddr) {
    const size_t at = nameAddr.find("tag=");
    return at == std::string::npos ? "" : nameAddr.substr(at + 4, nameAddr.find(';', at) - at - 4);
}

// stoul stops at the blank, so "7 REGISTER" gives 7. A request without CSeq gives an empty string,
// on which stoul throws and ends the test.
uint32_t cseqNumber(const std::string& text) { return uint32_t(std::stoul(header(text, "CSeq"))); }

// Drives one registration through the harness. registerOnce configures instance 0 and gets its
// first REGISTER out, registered adds the 200, and the remaining helpers decode what the recording
// species received. They read the full recording since the last start or clear, so counts in the
// tests are cumulative.
class SipRegTest : public ::testing::Test {
protected:
    // Tests that loop over cases stop and start the harness again themselves. They must leave it
    // started, because TearDown stops it once more.
    void SetUp() override { h.start(); }
    void TearDown() override { h.stop(); }

    // Configures instance 0 and asks it to register kAor; returns the REGISTER.
    std::string registerOnce(const SipConfig& c, const std::string& aor = kAor,
                             const std::vector<std::string>& addrs = kRegistrar) {
        // The configuration has to come first: it takes the instance out of Idle, and a register
        // request is only followed when it names the configured registrar.
        h.configure(0, c);
        EXPECT_EQ(h.state(0), "Active");
        h.registerReq(0, aor, addrs);
        // One work tick: the first REGISTER is out by 0.3 s of the manual clock. The refresh times
        // expected further down are counted with this offset.
        h.advance(300);
        const auto reqs = h.requests();
        // Exactly one, so a caller needs a recording without earlier requests: a fresh start or a
        // clear. The empty string returned on failure lets the caller stop with an ASSERT instead
        // of calling back() on an empty vector.
        EXPECT_EQ(reqs.size(), 1u);
        return reqs.empty() ? "" : reqs.back().text;
    }
    // The temporary configuration lives until the end of this full expression, so the reference
    // stays valid for the whole call.
    std::string registerOnce() { return registerOnce(*h.config()); }

    // The 200 to a REGISTER; the binding is then REGISTERED.
    std::string registered(const std::string& extra = "") {
        // Returns the REGISTER and not the answer, so that a test can compare its Call-ID, tag and
        // CSeq with those of later requests. The extra argument is header lines for the 200, each
        // ended by CRLF.
        const std::string req = registerOnce();
        h.answer(0, h.response(req, 200, "OK", extra));
        EXPECT_EQ(lastStatus().status, SIP_REG_STATUS_REGISTERED);
        return req;
    }

    std::vector<SipRegStatusInd> statuses() {
        // Decoded anew from the recording at each call, in order of arrival; a vector kept by a
        // test does not grow with later reports.
        std::vector<SipRegStatusInd> out;
        for (const Seen& s : h.seen(SIP_Reg_Status_Ind)) out.push_back(record<SipRegStatusInd>(s));
        return out;
    }
    SipRegStatusInd lastStatus() {
        const auto all = statuses();
        EXPECT_FALSE(all.empty());
        // An empty recording fails the test through the EXPECT above but still returns a zeroed
        // record, which keeps back() off an empty vector.
        return all.empty() ? SipRegStatusInd{} : all.back();
    }
    SipServerStatusInd lastServerStatus() {
        const auto all = h.seen(SIP_Server_Status_Ind);
        EXPECT_FALSE(all.empty());
        return all.empty() ? SipServerStatusInd{} : record<SipServerStatusInd>(all.back());
    }
    // Time of the first REGISTER after `after` (milliseconds of the manual clock); 0 when none.
    uint64_t nextRegisterAt(uint64_t after) {
        // The comparison is strict, so a REGISTER sent at exactly that time does not count. A hit
        // is later than an unsigned time and therefore cannot be 0, which leaves 0 free to mean
        // none. Other methods, such as OPTIONS, are passed over.
        for (const Seen& s : h.requests())
            if (s.when > after && requestLine(s.text).rfind("REGISTER ", 0) == 0) return s.when;
        return 0;
    }

    // googletest builds a new fixture for each test, so no recording or clock carries over from
    // one test to the next.
    Harness h;
};

// Checks the complete first REGISTER, the envelope it travels in and the two reports that go with
// it. No answer is given, so everything seen here belongs to a binding that still waits.
TEST_F(SipRegTest, RegisterCarriesTheBindingAndGoesToTheUserAgent) {
    const std::string req = registerOnce();
    ASSERT_FALSE(req.empty());
    const Seen s = h.requests().back();
    EXPECT_EQ(s.at.specId, kUa.specId);
    // The value for instance 0. Other instances add their index shifted left by 15 bits, as the
    // test with instance 3 shows.
    EXPECT_EQ(s.cookie, 0x20000001);
    EXPECT_EQ(s.outboundIndex, 0);
    EXPECT_EQ(requestLine(req), "REGISTER sip:192.0.2.50 SIP/2.0");
    EXPECT_EQ(header(req, "Route"), "<sip:192.0.2.50:5060;lr>");
    // rfind with position 0 is a prefix test: the tag after it differs from run to run and cannot
    // be compared as a whole.
    EXPECT_EQ(header(req, "From").rfind("<sip:alice@192.0.2.50>;tag=", 0), 0u) << header(req, "From");
    EXPECT_EQ(header(req, "To"), "<sip:alice@192.0.2.50>");
    EXPECT_EQ(header(req, "Expires"), "3600");
    EXPECT_EQ(header(req, "Max-Forwards"), "70");
    EXPECT_NE(header(req, "Call-ID").find("192.0.2.1"), std::string::npos);
    EXPECT_NE(header(req, "CSeq").find(" REGISTER"), std::string::npos);
    EXPECT_NE(header(req, "Via").find("192.0.2.1"), std::string::npos);
    EXPECT_EQ(header(req, "Contact"), "");  // the user agent adds it
    const SipRegStatusInd st = lastStatus();
    EXPECT_EQ(st.status, SIP_REG_STATUS_REGISTER);
    EXPECT_STREQ(st.aor, kAor);
    // The user agent's controller hears of it too.
    const auto reports = h.seen(SIPUA_Registration_Report);
    ASSERT_FALSE(reports.empty());
    const auto rep = record<SipUaRegistrationReport>(reports.back());
    EXPECT_STREQ(rep.slot.registrar, "192.0.2.50:5060");
    // The slot stays UNUSED while the request is on its way, although the status report already
    // says REGISTER; it becomes REGISTERED only with the 2xx.
    EXPECT_EQ(rep.slot.status, SIPUA_REG_UNUSED);
}

TEST_F(SipRegTest, AorWithoutAtTakesTheRegistrarWithItsPort) {
    auto c = h.config();
    g_strlcpy(c->profile.aszOutboundProxy[0], "10.0.0.7:5061", SIP_OUTBOUND_TEXT);
    c->profile.eDefaultTransport = SIP_DT_TCP;
    h.configure(0, *c);
    // The three flags are wait, tcp and secure. tcp has to agree with the default transport set
    // above, or the request would be ignored; secure must come out again on the recorded request.
    h.registerReq(0, "alice", {"10.0.0.7:5061"}, false, true, true);
    h.advance(300);
    const auto reqs = h.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(requestLine(reqs[0].text), "REGISTER sip:10.0.0.7:5061 SIP/2.0");
    EXPECT_EQ(header(reqs[0].text, "To"), "<sip:alice@10.0.0.7:5061>");
    EXPECT_EQ(reqs[0].secure, 1);
    EXPECT_STREQ(lastStatus().aor, "alice@10.0.0.7:5061");
}

TEST_F(SipRegTest, RequestNamingAnotherRegistrarIsIgnored) {
    h.configure(0, *h.config());
    // Drops whatever the configuration itself produced, so the two empty checks at the end speak
    // only of the register requests.
    h.clear();
    // Another address, another port, another protocol.
    h.registerReq(0, kAor, {"192.0.2.51:5060", "192.0.2.50:5070"});
    // The address is the configured one this time; only the protocol differs, as the configuration
    // is for UDP.
    h.registerReq(0, kAor, {"192.0.2.50:5060"}, false, true);
    // Long enough for two refresh ticks of 10 s and many work ticks, so a request that was merely
    // delayed would show up too.
    h.advance(20000);
    EXPECT_TRUE(h.requests().empty());
    EXPECT_TRUE(h.seen(SIP_Reg_Status_Ind).empty());
}

// A configured registrar and transport against one address offered by a register request. tcp is
// also true for TLS, which runs over TCP.
struct MatchCase {
    const char* registrar;
    int transport;
    const char* addr;
    bool tcp;
    bool matches;
};

// A registrar without a port stands for 5060 with UDP and 5061 with TLS, and the protocol has to
// match as well: the second case differs from the first only in that. The last case shows that a
// "sip:" prefix is accepted and that a written port replaces the default.
TEST_F(SipRegTest, RegistrarWithoutPortMatchesItsTransportsDefaultPort) {
    const std::vector<MatchCase> cases = {
        {"192.0.2.50", SIP_DT_UDP, "192.0.2.50:5060", false, true},
        {"192.0.2.50", SIP_DT_UDP, "192.0.2.50:5060", true, false},
        {"192.0.2.50", SIP_DT_TLS, "192.0.2.50:5061", true, true},
        {"192.0.2.50", SIP_DT_TLS, "192.0.2.50:5060", true, false},
        {"sip:192.0.2.50:5080", SIP_DT_TCP, "192.0.2.50:5080", true, true},
    };
    for (const MatchCase& m : cases) {
        SCOPED_TRACE(std::string(m.registrar) + " " + m.addr);
        // Each case needs an empty recording and an unconfigured instance. The first pass stops
        // the harness SetUp started, and the last pass leaves one running for TearDown.
        h.stop();
        h.start();
        auto c = h.config();
        g_strlcpy(c->profile.aszOutboundProxy[0], m.registrar, SIP_OUTBOUND_TEXT);
        c->profile.eDefaultTransport = m.transport;
        h.configure(0, *c);
        h.registerReq(0, kAor, {m.addr}, false, m.tcp);
        h.advance(300);
        EXPECT_EQ(h.requests().size(), m.matches ? 1u : 0u);
    }
}

// Follows one binding from REGISTER through 401 to 200. The answer to the challenge must remain
// part of the same registration, and the details of the 200 must reach the status, server status
// and user agent reports.
TEST_F(SipRegTest, ChallengeIsAnsweredAndTheAcceptedBindingReported) {
    const std::string first = registerOnce();
    const std::string challenge =
        h.response(first, 401, "Unauthorized", "WWW-Authenticate: Digest realm=\"tolq.test\", nonce=\"abc123\"\r\n");
    h.challenge(0, first, challenge);
    auto reqs = h.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string second = reqs[1].text;
    EXPECT_NE(header(second, "Authorization").find("username=\"alice\""), std::string::npos) << second;
    // Same Call-ID and From tag with the CSeq one higher: this is how a registrar recognises the
    // second request as the successor of the first. A fresh Call-ID would look like another
    // registration.
    EXPECT_EQ(header(second, "Call-ID"), header(first, "Call-ID"));
    EXPECT_EQ(tagOf(header(second, "From")), tagOf(header(first, "From")));
    EXPECT_EQ(cseqNumber(second), cseqNumber(first) + 1);
    EXPECT_EQ(lastStatus().status, SIP_REG_STATUS_REGISTER);  // silent: still waiting

    h.answer(0, h.response(second, 200, "OK", "Supported: path, outbound, gruu\r\nServer: kamailio (5.6)\r\n"), true,
             true);
    const SipRegStatusInd st = lastStatus();
    EXPECT_EQ(st.status, SIP_REG_STATUS_REGISTERED);
    // A binding in good order reports cause -1 and an empty reason; failures put the transport's
    // or their own cause here.
    EXPECT_EQ(st.cause, -1);
    EXPECT_STREQ(st.reason, "");
    EXPECT_STREQ(st.localAddr, "192.0.2.1:5060");
    const SipServerStatusInd ss = lastServerStatus();
    EXPECT_EQ(ss.serverStatus, SIP_SERVER_STATUS_ANSWERING);
    EXPECT_EQ(ss.bSecure, 1);
    EXPECT_EQ(ss.bTlsVerified, 1);
    EXPECT_EQ(ss.supportedCount, 3);
    // The tags lie one after another, each ended by a NUL, so the length must be given: built from
    // a plain pointer, the string would end after "path". The 18 bytes are 5 for "path", 9 for
    // "outbound" and the 4 letters of "gruu".
    EXPECT_EQ(std::string(ss.supported, 18), std::string("path\0outbound\0gruu\0", 18));
    EXPECT_STREQ(ss.server, "kamailio (5.6)");
    EXPECT_STREQ(ss.registrar, "192.0.2.50:5060");
    const auto rep = record<SipUaRegistrationReport>(h.seen(SIPUA_Registration_Report).back());
    EXPECT_EQ(rep.slot.status, SIPUA_REG_REGISTERED);
    EXPECT_STREQ(rep.localAddr, "192.0.2.1:5060");
}

// Two challenges in a row are answered, the third fails the binding. Without that limit a wrong
// password would keep the registration and the registrar exchanging requests without end.
TEST_F(SipRegTest, RefusedCredentialsFailTheBindingInsteadOfAnsweringForEver) {
    // stale=true is the registrar's way to say that only the nonce is outdated and the password
    // was not refused.
    auto digest = [](const std::string& nonce, bool stale) {
        return "WWW-Authenticate: Digest realm=\"tolq.test\", nonce=\"" + nonce + "\"" +
               (stale ? ", stale=true" : "") + "\r\n";
    };
    const std::string first = registerOnce();
    h.challenge(0, first, h.response(first, 401, "Unauthorized", digest("n1", false)));
    auto reqs = h.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Our answer challenged again: answered once more, with the new nonce.
    h.challenge(0, reqs[1].text, h.response(reqs[1].text, 401, "Unauthorized", digest("n2", false)));
    reqs = h.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_NE(header(reqs[2].text, "Authorization").find("nonce=\"n2\""), std::string::npos);
    // Still REGISTER: the second challenge is not reported to the layers above.
    EXPECT_EQ(lastStatus().status, SIP_REG_STATUS_REGISTER);
    // And again: the password is wrong.
    h.challenge(0, reqs[2].text, h.response(reqs[2].text, 401, "Unauthorized", digest("n3", false)));
    EXPECT_EQ(h.requests().size(), 3u);
    const SipRegStatusInd st = lastStatus();
    EXPECT_EQ(st.status, SIP_REG_STATUS_FAILED);
    EXPECT_STREQ(st.reason, "401 Unauthorized");
    // The range of a first failure: 45 s, give or take 9.
    EXPECT_GE(st.remaining, 36u);
    EXPECT_LE(st.remaining, 54u);
    // The retry answers the last challenge at once; a stale nonce is answered again, silently.
    h.registerReq(0, kAor, kRegistrar);
    reqs = h.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_NE(header(reqs[3].text, "Authorization").find("nonce=\"n3\""), std::string::npos) << reqs[3].text;
    h.challenge(0, reqs[3].text, h.response(reqs[3].text, 401, "Unauthorized", digest("n4", true)));
    reqs = h.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_NE(header(reqs[4].text, "Authorization").find("nonce=\"n4\""), std::string::npos);
    EXPECT_EQ(lastStatus().status, SIP_REG_STATUS_REGISTER);
}

// The tag list has a fixed size. Tags that no longer fit are dropped whole, and the count has to
// match what was stored, since a reader walks the list by it.
TEST_F(SipRegTest, SupportedTagsAreCutAtWhatFitsWithTheirCount) {
    std::string list;
    // Each tag is "tag" and seven times one letter, so its position can be read from its text: the
    // last one stored, number 22 from zero, has 'a' + 22, which is 'w'.
    for (int i = 0; i < 30; ++i) list += std::string(list.empty() ? "" : ", ") + "tag" + std::string(7, char('a' + i % 26));
    registered("Supported: " + list + "\r\n");
    const SipServerStatusInd ss = lastServerStatus();
    // Ten characters and a NUL each: 23 fit in 255.
    EXPECT_EQ(ss.supportedCount, 23);
    EXPECT_EQ(std::string(ss.supported + 22 * 11), "tagwwwwwww");
    // 23 tags take 23 * 11 = 253 bytes; a 24th would need 264. The byte after the last tag is NUL,
    // so the list also ends in an empty string.
    EXPECT_EQ(ss.supported[23 * 11], '\0');
}

// Refresh time of a 2xx and when the refresh leaves: the refresh ticks run
// every 10 s from the configuration and take 10 s off while more than 10 s
// remain; the work ticks run every 300 ms while registered and refresh once
// 10 s or less remain. The 200 arrives at 0.3 s.
struct RefreshCase {
    const char* name;
    std::string extra;
    // As reported right after the 200. In most cases three quarters of the granted expiry, rounded
    // down: 600 gives 450, and 1 gives 0.
    uint32_t remaining;
    uint64_t refreshAt;  // manual clock, milliseconds
};

// For "Expires 600", 450 s remain at first; 44 refresh ticks bring that to 10 at 440 s, and the
// next work tick, a multiple of 300 ms, is at 440.1 s. A Contact expiry of 0 uses the configured
// 3600 whole, not three quarters of it. With two Contacts for our address, reg-id=1 decides: 120
// gives 90, where the other would give 45.
TEST_F(SipRegTest, RefreshTimeFollowsExpiresAndContacts) {
    const std::string ours = "Contact: <sip:alice@192.0.2.1:5060>";
    const std::vector<RefreshCase> cases = {
        {"no expiry at all", "", 21, 20100},
        {"Expires 1: at the next tick", "Expires: 1\r\n", 0, 600},
        {"Expires 600", "Expires: 600\r\n", 450, 440100},
        {"our Contact's expires wins", ours + ";expires=3600\r\nExpires: 600\r\n", 2700, 2690100},
        {"Contact expires 0: the configured expiry", ours + ";expires=0\r\n", 3600, 3590100},
        {"another host's Contact first", "Contact: <sip:bob@192.0.2.99>;expires=120\r\n", 90, 80100},
        {"our flow's reg-id", ours + ";reg-id=2;expires=60, " + ours.substr(9) + ";reg-id=1;expires=120\r\n", 90, 80100},
    };
    for (const RefreshCase& c : cases) {
        SCOPED_TRACE(c.name);
        h.stop();
        h.start();
        registered(c.extra);
        EXPECT_EQ(lastStatus().remaining, c.remaining);
        const uint64_t start = h.now();
        // Stops one millisecond short of the expected time, then takes the last one separately,
        // which pins the refresh to the exact millisecond. The subtraction is unsigned, so
        // refreshAt must lie after the 0.3 s already used.
        h.advance(c.refreshAt - start - 1);
        EXPECT_EQ(nextRegisterAt(start), 0u) << "refreshed too early";
        h.advance(1);
        EXPECT_EQ(nextRegisterAt(start), c.refreshAt);
        // A refresh is silent: no new status until its answer.
        EXPECT_EQ(lastStatus().status, SIP_REG_STATUS_REGISTERED);
    }
}

// Both ways a number of seconds can come in, from the registrar and from the configuration, are
// held at the same upper limit. 4294967295 is the largest unsigned 32-bit value; turned into
// milliseconds in 32 bits it would wrap to a short time.
TEST_F(SipRegTest, HugeSecondsFromThePeerAreHeldAtTheTimerMaximum) {
    registered("Expires: 4294967295\r\n");
    EXPECT_EQ(lastStatus().remaining, SIPREG_MAX_SECONDS);
    // Six refresh ticks, enough for a much too short expiry to show itself as a second REGISTER.
    h.advance(60000);
    EXPECT_EQ(h.requests().size(), 1u);  // no refresh from a wrapped value

    // A Contact expires of 0 falls back to the configured expiry, held the same way.
    h.stop();
    h.start();
    auto c = h.config();
    c->profile.registrationExpires = 0x7fffffff;
    const std::string req = registerOnce(*c);
    h.answer(0, h.response(req, 200, "OK", "Contact: <sip:alice@192.0.2.1:5060>;expires=0\r\n"));
    EXPECT_EQ(lastStatus().remaining, SIPREG_MAX_SECONDS);
}

struct FailureCase {
    int code;
    std::string reason;
    std::string extra;
    // Bounds of the reported delay in seconds, both included. Where they are equal, the delay has
    // no random part.
    uint32_t low, high;
};

// Without Retry-After the delay is 45 s per failure in a row, give or take 9: around 45, 90, 135
// and 180, where it stays. A Retry-After replaces this: 5 is raised to 11, 300 is taken as it is,
// and the largest 32-bit value is held at the maximum. The cases build on each other, so their
// order matters.
TEST_F(SipRegTest, RetryDelayGrowsWithConsecutiveFailuresAndHonoursRetryAfter) {
    // Each failure is retried by the layer above with the same address of record.
    const std::vector<FailureCase> cases = {
        {403, "Forbidden", "", 36, 54},
        {403, "Forbidden", "", 81, 99},
        {404, "Not Found", "", 126, 144},
        {500, "Server Error", "", 171, 189},
        {503, "Service Unavailable", "", 171, 189},
        {503, "Service Unavailable", "Retry-After: 5\r\n", 11, 11},
        {503, "Service Unavailable", "Retry-After: 300\r\n", 300, 300},
        {503, "Service Unavailable", "Retry-After: 4294967295\r\n", SIPREG_MAX_SECONDS, SIPREG_MAX_SECONDS},
    };
    std::string req = registerOnce();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].code);
        h.answer(0, h.response(req, cases[i].code, cases[i].reason, cases[i].extra));
        const SipRegStatusInd st = lastStatus();
        EXPECT_EQ(st.status, SIP_REG_STATUS_FAILED);
        EXPECT_EQ(std::string(st.reason), std::to_string(cases[i].code) + " " + cases[i].reason);
        EXPECT_GE(st.remaining, cases[i].low);
        EXPECT_LE(st.remaining, cases[i].high);
        // The clock is not advanced between failure and retry: the delay is only reported, and the
        // registration sends as soon as it is asked.
        h.registerReq(0, kAor, kRegistrar);
        const auto reqs = h.requests();
        // The first REGISTER plus one retry for each case so far; the newest becomes the request
        // that the next case answers.
        ASSERT_EQ(reqs.size(), i + 2);
        req = reqs.back().text;
    }
}

// The new address goes to the stack species as a bare URI, without the angle brackets of the
// Contact. The binding itself fails with the delay of a first failure.
TEST_F(SipRegTest, RedirectIsReportedAndFails) {
    const std::string req = registerOnce();
    h.answer(0, h.response(req, 302, "Moved Temporarily", "Contact: <sip:alice@192.0.2.77:5080>\r\n"));
    const auto redirects = h.seen(SIP_Register_Redirect_Ind);
    ASSERT_EQ(redirects.size(), 1u);
    EXPECT_EQ(redirects[0].at.specId, kStack.specId);
    EXPECT_STREQ(record<SipRegisterRedirectInd>(redirects[0]).contact, "sip:alice@192.0.2.77:5080");
    const SipRegStatusInd st = lastStatus();
    EXPECT_EQ(st.status, SIP_REG_STATUS_FAILED);
    EXPECT_GE(st.remaining, 36u);
    EXPECT_LE(st.remaining, 54u);
}

// The body takes the place of the usual "403 Forbidden" in the reported reason, tags included.
TEST_F(SipRegTest, XmlErrorBodyBecomesTheReason) {
    const std::string req = registerOnce();
    const std::string body = "<error>account locked</error>";
    h.answer(0, h.response(req, 403, "Forbidden", "Content-Type: application/xml\r\n", body));
    EXPECT_EQ(std::string(lastStatus().reason), body);
}

// Expires 0 removes a binding, but only if the registrar can tie the request to it, hence the same
// Call-ID and tag and the next CSeq. The confirmation is held back until the 200 arrives.
TEST_F(SipRegTest, DeregistrationReusesTheBindingAndConfirms) {
    const std::string reg1 = registered();
    h.postEmpty(SIP_UnRegister_And_UnSubscribe_Req, reg(0));
    auto reqs = h.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string dereg = reqs[1].text;
    EXPECT_EQ(header(dereg, "Expires"), "0");
    EXPECT_EQ(header(dereg, "Call-ID"), header(reg1, "Call-ID"));
    EXPECT_EQ(tagOf(header(dereg, "From")), tagOf(header(reg1, "From")));
    EXPECT_EQ(cseqNumber(dereg), cseqNumber(reg1) + 1);
    EXPECT_EQ(lastStatus().status, SIP_REG_STATUS_DEREGISTER);
    EXPECT_TRUE(h.seen(SIP_UnRegister_And_UnSubscribe_Cnf).empty());
    h.answer(0, h.response(dereg, 200, "OK"));
    EXPECT_EQ(lastStatus().status, SIP_REG_STATUS_INACTIVE);
    const auto cnf = h.seen(SIP_UnRegister_And_UnSubscribe_Cnf);
    ASSERT_EQ(cnf.size(), 1u);
    EXPECT_EQ(cnf[0].at.specId, kUa.specId);
    h.advance(1000);  // the clean-up timer was stopped: no second answer
    EXPECT_EQ(h.seen(SIP_UnRegister_And_UnSubscribe_Cnf).size(), 1u);
}

TEST_F(SipRegTest, DeregisteringAnInactiveBindingSendsNothingAndConfirmsAtOnce) {
    h.configure(0, *h.config());
    // Lets the work ticks start with no register request made; the clear after it leaves only the
    // effects of the de-registration to be counted.
    h.advance(300);
    h.clear();
    h.postEmpty(SIP_UnRegister_And_UnSubscribe_Req, reg(0));
    EXPECT_TRUE(h.requests().empty());
    EXPECT_EQ(h.seen(SIP_UnRegister_And_UnSubscribe_Cnf).size(), 1u);
    h.advance(1000);
    EXPECT_EQ(h.seen(SIP_UnRegister_And_UnSubscribe_Cnf).size(), 1u);
    // An idle instance answers at once too.
    h.postEmpty(SIP_UnRegister_And_UnSubscribe_Req, reg(5));
    EXPECT_EQ(h.seen(SIP_UnRegister_And_UnSubscribe_Cnf).size(), 2u);
}

// The user agent must get its confirmation even from a silent registrar. The timer runs 300 ms
// from the request; 299 ms and then one more prove both that it is not early and that it is not
// late.
TEST_F(SipRegTest, UnansweredDeregistrationIsConfirmedByTheCleanupTimer) {
    registered();
    h.postEmpty(SIP_UnRegister_And_UnSubscribe_Req, reg(0));
    h.advance(299);
    EXPECT_TRUE(h.seen(SIP_UnRegister_And_UnSubscribe_Cnf).empty());
    h.advance(1);
    EXPECT_EQ(h.seen(SIP_UnRegister_And_UnSubscribe_Cnf).size(), 1u);
}

TEST_F(SipRegTest, ResponsesInStatusesThatDoNotTakeThemOnlyLog) {
    const std::string req = registered();
    // The number of reports is compared as well, because a repeated REGISTERED would leave the
    // last status looking unchanged.
    const size_t before = statuses().size();
    // A second 200 while REGISTERED, a 403 after it, a response to nothing.
    h.answer(0, h.response(req, 200, "OK"));
    h.answer(0, h.response(req, 403, "Forbidden"));
    EXPECT_EQ(statuses().size(), before);
    EXPECT_EQ(lastStatus().status, SIP_REG_STATUS_REGISTERED);
}

// What the transport reports, and the reason text and server status the registration makes of it.
// Only the first case names the address in its reason.
struct TransportCase {
    int exception;
    std::string reason;
    int serverStatus;
};

// Unlike a refusal by the registrar, this ends in INACTIVE, and the exception number is passed on
// as the cause. A new configuration is needed before the binding can register again.
TEST_F(SipRegTest, TransportFailureForgetsTheBindingUntilTheNextConfiguration) {
    const std::vector<TransportCase> cases = {
        {1, "Unable to connect to 192.0.2.50:5060", SIP_SERVER_STATUS_UNREACHABLE},
        {9, "network connection lost", SIP_SERVER_STATUS_TIMEOUT},
        {12, "network connection lost", SIP_SERVER_STATUS_TLS},
        {4, "network connection lost", SIP_SERVER_STATUS_OTHER},
    };
    for (const TransportCase& c : cases) {
        SCOPED_TRACE(c.exception);
        h.stop();
        h.start();
        registerOnce();
        h.reject(0, c.exception, "192.0.2.50:5060");
        const SipRegStatusInd st = lastStatus();
        EXPECT_EQ(st.status, SIP_REG_STATUS_INACTIVE);
        EXPECT_EQ(std::string(st.reason), c.reason);
        EXPECT_EQ(st.cause, c.exception);
        EXPECT_GE(st.remaining, 36u);
        EXPECT_LE(st.remaining, 54u);
        EXPECT_EQ(lastServerStatus().serverStatus, c.serverStatus);
        // Nothing leaves until a configuration comes; then the binding registers and refreshes.
        h.advance(60000);
        EXPECT_EQ(h.requests().size(), 1u);
        h.configure(0, *h.config());
        h.registerReq(0, kAor, kRegistrar);
        // Covers the first refresh tick after the new configuration, at 10 s, and one work tick of
        // 300 ms.
        h.advance(10300);
        const auto reqs = h.requests();
        ASSERT_EQ(reqs.size(), 2u);
        h.answer(0, h.response(reqs[1].text, 200, "OK", "Expires: 40\r\n"));
        EXPECT_EQ(lastStatus().status, SIP_REG_STATUS_REGISTERED);
        // Expires 40 leaves 30 s, which two refresh ticks bring to 10, so the refresh leaves about
        // 20 s into this wait. It is not answered, and the exact count of 3 shows that it is not
        // repeated either.
        h.advance(40000);
        EXPECT_EQ(h.requests().size(), 3u);
    }
}

// Losing the connection fails a registered binding at once, with 0 s remaining. With the quirk
// set, the same event gives another reason and cause and a fixed 30 s.
TEST_F(SipRegTest, ConnectionLossFailsTheBinding) {
    registered();
    h.postEmpty(SipTrnsp_Connection_Lost_Ind, reg(0));
    SipRegStatusInd st = lastStatus();
    EXPECT_EQ(st.status, SIP_REG_STATUS_FAILED);
    EXPECT_STREQ(st.reason, "Connection lost");
    EXPECT_EQ(st.cause, 1);
    EXPECT_EQ(st.remaining, 0u);
    EXPECT_EQ(record<SipUaRegistrationReport>(h.seen(SIPUA_Registration_Report).back()).slot.status, SIPUA_REG_DOWN);

    // With "Proxy Down" on connection loss.
    h.stop();
    h.start();
    auto c = h.config();
    c->serverQuirks.words[SIP_QUIRK_PROXY_DOWN] = 1;
    const std::string req = registerOnce(*c);
    h.answer(0, h.response(req, 200, "OK"));
    h.postEmpty(SipTrnsp_Connection_Lost_Ind, reg(0));
    st = lastStatus();
    EXPECT_EQ(st.status, SIP_REG_STATUS_FAILED);
    EXPECT_STREQ(st.reason, "Proxy Down");
    EXPECT_EQ(st.cause, SIPREG_CAUSE_PROXY_DOWN);
    EXPECT_EQ(st.remaining, 30u);
}

struct OutboundCase {
    const char* name;
    std::string extra;
    bool enabled;
    // Seconds expected in the keep-alive configuration sent to the user agent.
    int32_t interval;  // -1: no keep-alive configured
    int status;
};

// Every case is answered with 200; what counts is whether it requires outbound. If it does,
// keep-alives start with the Flow-Timer, or 120 s without one. If it does not although the
// configuration enables outbound, the granted binding is given up again.
TEST_F(SipRegTest, OutboundRequireStartsFlowKeepAlivesOrFailsTheBinding) {
    const std::vector<OutboundCase> cases = {
        {"Require outbound with Flow-Timer", "Require: outbound\r\nFlow-Timer: 60\r\n", true, 60,
         SIP_REG_STATUS_REGISTERED},
        {"Require outbound without Flow-Timer", "Require: outbound\r\n", true, 120, SIP_REG_STATUS_REGISTERED},
        {"Flow-Timer held at the maximum", "Require: outbound\r\nFlow-Timer: 4294967295\r\n", true,
         int32_t(SIPREG_MAX_SECONDS), SIP_REG_STATUS_REGISTERED},
        {"no outbound, not asked for", "", false, -1, SIP_REG_STATUS_REGISTERED},
        {"no outbound although enabled", "", true, -1, SIP_REG_STATUS_DEREGISTER},
    };
    for (const OutboundCase& oc : cases) {
        SCOPED_TRACE(oc.name);
        h.stop();
        h.start();
        auto c = h.config();
        c->bOutbound = oc.enabled ? 1 : 0;
        const std::string req = registerOnce(*c);
        h.answer(0, h.response(req, 200, "OK", oc.extra));
        const auto pings = h.seen(SipTrnsp_Configure_KeepAlive_Pings);
        if (oc.interval < 0) {
            EXPECT_TRUE(pings.empty());
        } else {
            ASSERT_EQ(pings.size(), 1u);
            const auto k = record<SipTrnspKeepAliveCfg>(pings[0]);
            EXPECT_EQ(pings[0].at.specId, kUa.specId);
            EXPECT_EQ(k.iGroup, 0);
            EXPECT_EQ(k.iFlowIndex, 0);
            EXPECT_EQ(k.bEnable, 1);
            EXPECT_EQ(k.bExpectPong, 1);
            EXPECT_EQ(k.iIntervalSec, oc.interval);
        }
        EXPECT_EQ(lastStatus().status, oc.status);
        if (oc.status == SIP_REG_STATUS_DEREGISTER) {
            bool failed = false;
            // FAILED is followed at once by DEREGISTER, so the last status no longer shows the
            // failure and all reports have to be searched.
            for (const auto& s : statuses())
                failed |= s.status == SIP_REG_STATUS_FAILED && std::string(s.reason) == "Outbound not supported";
            EXPECT_TRUE(failed);
            ASSERT_EQ(h.requests().size(), 2u);
            EXPECT_EQ(header(h.requests()[1].text, "Expires"), "0");
        }
    }
}

// Of the two GRUUs in our Contact the public one is passed on. Without the quirk of the next test
// only the user agent gets it.
TEST_F(SipRegTest, GruuGrantedInOurContactReachesTheUserAgent) {
    registered("Contact: <sip:alice@192.0.2.1:5060>;expires=3600;temp-gruu=\"sip:tgruu.7@192.0.2.50;gr\";"
               "pub-gruu=\"sip:alice@192.0.2.50;gr=urn:uuid:f81d\"\r\n");
    const auto gruus = h.seen(SIPUA_Set_Gruu);
    ASSERT_EQ(gruus.size(), 1u);
    EXPECT_EQ(gruus[0].at.specId, kUa.specId);
    const auto g = record<SipUaSetGruu>(gruus[0]);
    EXPECT_EQ(g.profile, 0);
    EXPECT_STREQ(g.gruu, "sip:alice@192.0.2.50;gr=urn:uuid:f81d");
}

// Under these quirks the Contact is chosen by its +sip.instance and not by its address, and the
// plain "gruu" parameter is read. The same value goes to both the user agent and the service.
TEST_F(SipRegTest, GruuByInstanceIdAlsoGoesToTheServiceUnderItsQuirk) {
    auto c = h.config();
    c->serverQuirks.words[SIP_QUIRK_GRUU10] = 1;
    c->serverQuirks.words[SIP_QUIRK_MSRTC_EVENT_CATEGORIES] = 1;
    std::string instance(c->instanceId);
    // The header below puts its own quotes around the value, so the first and last characters must
    // go or they would be doubled.
    instance = instance.substr(1, instance.size() - 2);  // without the configured quotes
    const std::string req = registerOnce(*c);
    h.answer(0, h.response(req, 200, "OK",
                           "Contact: <sip:alice@192.0.2.9>;+sip.instance=\"<urn:uuid:00000000-0000-0000-0000-000000000000>\";"
                           "gruu=\"sip:other@192.0.2.50;gr\"\r\n"
                           "Contact: <sip:alice@192.0.2.1>;+sip.instance=\"" + instance + "\";gruu=\"sip:mine@192.0.2.50;gr\"\r\n"
                           "Expires: 300\r\n"));
    const auto gruus = h.seen(SIPUA_Set_Gruu);
    ASSERT_EQ(gruus.size(), 2u);
    for (const Seen& s : gruus) EXPECT_STREQ(record<SipUaSetGruu>(s).gruu, "sip:mine@192.0.2.50;gr");
    // Adding the two species numbers checks the pair of receivers without fixing which message is
    // sent first.
    EXPECT_EQ(gruus[0].at.specId + gruus[1].at.specId, uint32_t(SPEC_SipUa) + uint32_t(SPEC_SipService));
    EXPECT_EQ(lastStatus().remaining, 225u);  // no expiry from Contacts in this mode
}

TEST_F(SipRegTest, AllowEventsReachTheEventSpecies) {
    registered("Allow-Events: presence, dialog, message-summary\r\n");
    const auto caps = h.seen(SipEvNotify_Event_Cap_Ind);
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].at.specId, kEvNotify.specId);
    const auto e = record<SipEvNotifyEventCapInd>(caps[0]);
    EXPECT_EQ(e.source, SIPEVCAP_SOURCE_REGISTRATION);
    EXPECT_EQ(e.count, 3);
    // 9 + 7 + 16 = 32 bytes, the NUL of each name included; the explicit length keeps the
    // comparison from ending at the first one.
    EXPECT_EQ(std::string(e.events, 32), std::string("presence\0dialog\0message-summary\0", 32));
    EXPECT_STREQ(e.from, kAor);
}

// A notice announces that the configuration is about to change. The old binding is removed first
// and the notice confirmed only after the registrar's 200, so the new configuration does not
// arrive while the old binding still stands.
TEST_F(SipRegTest, NewConfigurationDeregistersFirstThenConfirms) {
    registered();
    auto c = h.config();
    c->noticeRegIndex = 0;
    h.post(SIP_Config_Notice_Req, reg(0), kUa, c.get(), sizeof *c);
    h.advance(300);
    auto reqs = h.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(header(reqs[1].text, "Expires"), "0");
    EXPECT_TRUE(h.seen(SIP_Config_Notice_Cnf).empty());
    h.answer(0, h.response(reqs[1].text, 200, "OK"));
    EXPECT_EQ(h.seen(SIP_Config_Notice_Cnf).size(), 1u);
    // The new configuration registers the same address of record again.
    h.configure(0, *c);
    // No register request is made here: the instance kept the address of record and registers it
    // by itself within the first refresh tick and a work tick.
    h.advance(10300);
    reqs = h.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(header(reqs[2].text, "Expires"), "3600");
}

// Sent at once, without waiting for a tick, and numbered in the same CSeq sequence as the REGISTER
// before it.
TEST_F(SipRegTest, OptionsGoToTheRegistrar) {
    registered();
    h.postEmpty(SIP_Options_Req, reg(0));
    const auto reqs = h.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(requestLine(reqs[1].text), "OPTIONS sip:192.0.2.1 SIP/2.0");
    EXPECT_EQ(header(reqs[1].text, "To"), "<sip:192.0.2.50:5060>");
    EXPECT_EQ(header(reqs[1].text, "Accept"), "application/sdp");
    EXPECT_EQ(cseqNumber(reqs[1].text), cseqNumber(reqs[0].text) + 1);
}

// Instance i reads entry i of the outbound proxies. The harness configuration fills only entry 0,
// so instance 3 stays Idle until its own entry is set.
TEST_F(SipRegTest, SlotWithoutRegistrarStaysIdleAndResetStopsEverything) {
    auto c = h.config();
    h.configure(3, *c);
    EXPECT_EQ(h.state(3), "Idle");
    g_strlcpy(c->profile.aszOutboundProxy[3], "192.0.2.53:5060", SIP_OUTBOUND_TEXT);
    h.configure(3, *c);
    EXPECT_EQ(h.state(3), "Active");
    h.registerReq(3, kAor, {"192.0.2.53:5060"});
    h.advance(300);
    const auto reqs = h.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // 3 << 15 is 0x18000, which makes the cookie 0x20018001; the index in it tells the requests of
    // different instances apart.
    EXPECT_EQ(reqs[0].cookie, 0x20000001 | (3 << 15));
    EXPECT_EQ(reqs[0].outboundIndex, 3);
    h.postEmpty(SIP_Reset_To_Idle_Req, reg(3));
    EXPECT_EQ(h.state(3), "Idle");
    // The REGISTER was never answered when the reset came. A timer left running would have a full
    // minute to send something.
    h.advance(60000);
    EXPECT_EQ(h.requests().size(), 1u);
}

}  // namespace
