// Sequences of what reaches a registration: the registrar's final answers
// built from pieces the input picks (status codes, Expires, Retry-After,
// Flow-Timer, Min-Expires, Contacts with expires, reg-id, GRUUs and
// +sip.instance, Allow-Events, Supported lists of any length, raw header
// lines, CSeq methods), challenges, transport failures, connection losses,
// unregistration, configuration notices, new register requests and the
// clock moving, so that the binding meets them in every status. Every
// status reported is one of the five, every delay and keep-alive interval
// is held at the timer maximum, and nothing leaks (the runtime's buffer
// count returns to its start after each input).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "FsmResourceCheck.h"
#include "SipFsmFuzz.h"
#include "cfg/applstrt.h"
#include "sip/sipauth.h"
#include "sip/sipconfig.h"
#include "sip/sipmodule.h"
#include "sip/sipreg.h"
#include "sip/siptrans.h"
#include "sip/siptrnsp.h"
#include "sip/sipua.h"
#include "sipmsg/sippartialdecoder.h"
#include "strbuf.h"

namespace {

using sipfuzz::decode;
using sipfuzz::encode;
using sipfuzz::headerOf;
using sipfuzz::newBuf;
using sipfuzz::postTo;
using sipfuzz::Reader;
using sipfuzz::resetToIdle;
using sipfuzz::runSteps;
using sipfuzz::startRuntime;

// Guards g_lastRequest, which record() writes and response() reads. The authentication context and
// the local address below are set up before the runtime starts.
std::mutex g_lock;
// Text of the latest request the registration handed to the user agent. It stays empty until the
// first one, and response() then falls back to fixed header values.
std::string g_lastRequest;
SipAuthContext g_auth;
NetAddr g_local;

// Checks what the registration reports to its neighbours and keeps its last request. A broken rule
// aborts, which the fuzzer sees as a crash.
void record(FsmTask* task) {
    // Without a message the length is zero, so each size test below fails and the null body is not
    // read.
    const void* body = task->msg ? fsm_msgData(task->msg) : nullptr;
    const uint32_t len = task->msg ? task->msg->len : 0;
    switch (task->signal) {
    case SIPUA_Trans_Req:
        if (len >= sizeof(struct SIPUA_Trans_Req)) {
            // Encoding happens before the lock is taken, so the lock covers just the assignment.
            const std::string text = encode(&static_cast<const struct SIPUA_Trans_Req*>(body)->msg, 40000);
            std::lock_guard<std::mutex> guard(g_lock);
            g_lastRequest = text;
        }
        break;
    case SIP_Reg_Status_Ind:
        if (len >= sizeof(SipRegStatusInd)) {
            const auto* s = static_cast<const SipRegStatusInd*>(body);
            // Relies on the status values lying in one unbroken range from INACTIVE to FAILED; a
            // status added outside it would abort here.
            if (s->status < SIP_REG_STATUS_INACTIVE || s->status > SIP_REG_STATUS_FAILED) abort();
            if (s->remaining > SIPREG_MAX_SECONDS) abort();
            // Looks for a closing NUL inside each field. Without one, a reader treating the field
            // as a string would run on into what follows.
            if (!memchr(s->reason, '\0', sizeof s->reason) || !memchr(s->aor, '\0', sizeof s->aor)) abort();
        }
        break;
    case SIP_Server_Status_Ind:
        if (len >= sizeof(SipServerStatusInd)) {
            const auto* s = static_cast<const SipServerStatusInd*>(body);
            if (s->serverStatus < 0 || s->serverStatus > 6 || s->supportedCount < 0) abort();
            // The tags stored fit their field with its closing NUL.
            size_t used = 0;
            // The tags lie one behind the other, each closed by a NUL, so every round skips one
            // tag and its NUL. For ab and c the sum is 3 and then 5.
            for (int i = 0; i < s->supportedCount; ++i) used += strnlen(s->supported + used, sizeof s->supported - used) + 1;
            // One byte must stay free behind the last tag for the NUL that closes the whole list.
            if (used > sizeof s->supported - 1) abort();
        }
        break;
    case SipTrnsp_Configure_KeepAlive_Pings:
        if (len >= sizeof(SipTrnspKeepAliveCfg)) {
            const auto* k = static_cast<const SipTrnspKeepAliveCfg*>(body);
            // The sign is tested first; the cast then compares two unsigned values.
            if (k->iIntervalSec < 0 || uint32_t(k->iIntervalSec) > SIPREG_MAX_SECONDS) abort();
        }
        break;
    default: break;
    }
}

const SPEC_DESC& kRecDesc = sipfuzz::Recorder<record>::desc;

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
// The registration runs with twelve instances spread by a function, while its neighbours have one
// instance on a fixed process. The messages posted here go to instance 0.
const FsmInstCfg kTwelve = {-1, nullptr, fsm_spreadEven, 0, 0, 12};
const FsmSpecCfg kSpecies[] = {
    {SPEC_SipStack, &kRecDesc, 1, &kOne},   {SPEC_SipUa, &kRecDesc, 1, &kOne},
    {SPEC_SipEvNotify, &kRecDesc, 1, &kOne}, {SPEC_SipService, &kRecDesc, 1, &kOne},
    {SPEC_SipReg, &SipReg_specDesc, 1, &kTwelve}, {FSM_NO_ID, nullptr, -1, nullptr},
};

constexpr FsmAddr kUa{SPEC_SipUa, 0};
constexpr FsmAddr kReg{SPEC_SipReg, 0};

// Copies a flat struct into a fresh buffer. Bodies that hold SIP messages cannot go this way,
// because their pointers would still lead into the source; step() builds those in the buffer.
void post(uint32_t signal, FsmAddr to, const void* body, size_t size) {
    MsgBuf* buf = sys_getBuf(sys_getGlobData(), kUa, uint32_t(size));
    // Signals without a body pass a null pointer and size zero, and memcpy must not be given null.
    if (size) memcpy(fsm_msgData(buf), body, size);
    postTo(signal, to, kUa, buf);
}

// 4294967295 just fits 32 unsigned bits, the twenty nines overflow even 64, and x is no number at
// all. These go into Expires, Retry-After, Flow-Timer, Min-Expires and contact parameters.
const char* const kNumbers[] = {"0", "1", "5", "11", "30", "3600", "4294967295", "99999999999999999999", "x"};
// The first two hosts carry the address that g_local is set to, with and without the port. The
// others let a Contact belong to some other binding.
const char* const kHosts[] = {"192.0.2.1", "192.0.2.1:5060", "192.0.2.99", "[2001:db8::1]", "example.net"};
// Besides a well-formed value there are an empty one, an unquoted one and single quotes that are
// never closed, which test where the parameter ends.
const char* const kGruus[] = {"\"sip:a@example.net;gr=urn:uuid:1\"", "\"\"", "\"", "sip:x", "\"" };
const char* const kInstances[] = {"\"<urn:uuid:00000000-0000-0000-0000-000000000000>\"", "\"<urn:uuid:x>\"", "x"};
const char* const kMethods[] = {"REGISTER", "REGISTER", "PING", "OPTIONS", "INVITE"};
const int kCodes[] = {100, 200, 202, 299, 301, 302, 380, 401, 403, 404, 407, 420, 423, 480, 500, 503, 600, 699};

// Each of six bits adds one parameter on its own. A value of 5, for instance, has bits 1 and 4 set
// and gives expires and pub-gruu.
std::string contact(Reader& in) {
    std::string c = std::string("<sip:alice@") + in.pick(kHosts) + ">";
    const uint8_t f = in.byte();
    if (f & 1) c += std::string(";expires=") + in.pick(kNumbers);
    if (f & 2) c += ";reg-id=" + std::to_string(in.byte() % 4);
    if (f & 4) c += std::string(";pub-gruu=") + in.pick(kGruus);
    if (f & 8) c += std::string(";temp-gruu=") + in.pick(kGruus);
    if (f & 16) c += std::string(";gruu=") + in.pick(kGruus);
    if (f & 32) c += std::string(";+sip.instance=") + in.pick(kInstances);
    return c;
}

// Builds the text of an answer to the latest request. Via, Call-ID and often the CSeq number come
// from that request, so the answer can match it; the remaining headers are chosen by the bits of
// two bytes.
std::string response(Reader& in) {
    std::string req;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        req = g_lastRequest;
    }
    const int code = kCodes[in.byte() % (sizeof kCodes / sizeof kCodes[0])];
    std::string t = "SIP/2.0 " + std::to_string(code) + " Reason\r\n";
    t += "Via: " + (req.empty() ? std::string("SIP/2.0/TCP 192.0.2.1;branch=z9hG4bKx") : headerOf(req, "Via")) + "\r\n";
    t += "From: <sip:alice@192.0.2.50>;tag=a\r\nTo: <sip:alice@192.0.2.50>;tag=b\r\n";
    t += "Call-ID: " + (req.empty() ? std::string("c@192.0.2.1") : headerOf(req, "Call-ID")) + "\r\n";
    // An odd byte gives a random number. Otherwise strtoul reads the number of the request and
    // stops at the blank before the method, so 2 REGISTER gives 2.
    const uint32_t cseq = in.byte() & 1 ? in.word() : uint32_t(strtoul(headerOf(req, "CSeq").c_str(), nullptr, 10));
    t += "CSeq: " + std::to_string(cseq) + " " + in.pick(kMethods) + "\r\n";
    const uint8_t f = in.byte();
    if (f & 1) t += std::string("Expires: ") + in.pick(kNumbers) + "\r\n";
    if (f & 2) t += std::string("Retry-After: ") + in.pick(kNumbers) + "\r\n";
    if (f & 4) t += std::string("Flow-Timer: ") + in.pick(kNumbers) + "\r\n";
    if (f & 8) t += std::string("Min-Expires: ") + in.pick(kNumbers) + "\r\n";
    if (f & 16) t += "Require: outbound\r\n";
    if (f & 32) {
        // One to six Contact lines, so the registration has to find its own binding among several.
        const int n = 1 + in.byte() % 6;
        for (int i = 0; i < n; ++i) t += "Contact: " + contact(in) + "\r\n";
    }
    if (f & 64) t += "Allow-Events: presence, dialog, " + std::string(in.byte(), 'e') + "\r\n";
    if (f & 128) {
        const int n = in.byte();
        std::string list;
        // A tag has 1 to 40 characters and there are up to 255 of them, so the list can reach 255
        // * 40 + 254 * 2 = 10708 characters. That puts the limit checked in record() under
        // pressure.
        for (int i = 0; i < n; ++i) list += std::string(list.empty() ? "" : ", ") + "t" + std::string(in.byte() % 40, 'x');
        t += "Supported: " + list + "\r\n";
    }
    const uint8_t g = in.byte();
    if (g & 1) t += std::string("ms-keep-alive: UAS; hop-hop=yes; timeout=") + in.pick(kNumbers) + "\r\n";
    if (g & 2) t += "Server: fuzz " + std::string(in.byte(), 's') + "\r\n";
    // Up to 63 raw bytes stand as a header line. They may contain CRLF themselves and so add
    // further lines or end the headers early.
    if (g & 4) t += in.bytes(in.byte() % 64) + "\r\n";
    std::string body;
    if (g & 8) {
        body = in.bytes(in.byte());
        t += "Content-Type: application/xml\r\n";
    }
    // The length is taken from the body actually built, so it agrees with the bytes that follow.
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return t;
}

// The caller chooses the signal, so the same body serves as the first configuration and as a later
// notice.
void configure(Reader& in, uint32_t signal) {
    std::unique_ptr<SipConfig> c(new SipConfig{});
    c->stackAddr = {int32_t(SPEC_SipStack), 0};
    c->uaAddr = {int32_t(SPEC_SipUa), 0};
    c->evNotifyAddr = {int32_t(SPEC_SipEvNotify), 0};
    c->serviceAddr = {int32_t(SPEC_SipService), 0};
    c->profile.inUse = 1;
    c->profile.ipVersion = int32_t(in.byte() % 4) - 1;
    c->profile.eDefaultTransport = in.byte() % 4;
    // Any 32-bit value may arrive, negative ones included. The limit on delays and intervals has
    // to be kept by the registration itself, and record() checks it.
    c->profile.registrationExpires = int32_t(in.word());
    c->profile.keepAliveInterval = int32_t(in.word());
    c->profile.keepAliveSet = in.byte() & 1;
    // One time in eight the outbound proxy is empty.
    strcpy(c->profile.aszOutboundProxy[0], in.byte() & 7 ? "192.0.2.50:5060" : "");
    c->bAnswerChallenges = in.byte() & 1;
    c->bOutbound = in.byte() & 1;
    c->instanceIdValid = 1;
    strcpy(c->instanceId, "\"<urn:uuid:00000000-0000-0000-0000-000000000000>\"");
    SipServerQuirks_build(&c->serverQuirks, in.byte() % 11);
    const uint8_t q = in.byte();
    // These five words are written after SipServerQuirks_build, so the bits of the input decide
    // them whatever the chosen server type had set.
    c->serverQuirks.words[SIP_QUIRK_PING_KEEPALIVE] = q & 1;
    c->serverQuirks.words[SIP_QUIRK_MS_KEEPALIVE] = (q >> 1) & 1;
    c->serverQuirks.words[SIP_QUIRK_PROXY_DOWN] = (q >> 2) & 1;
    c->serverQuirks.words[SIP_QUIRK_GRUU10] = (q >> 3) & 1;
    c->serverQuirks.words[SIP_QUIRK_MSRTC_EVENT_CATEGORIES] = (q >> 4) & 1;
    // Gives 0 to 13, while the registration has instances 0 to 11, so 12 and 13 point past the
    // last one.
    c->noticeRegIndex = in.byte() % 14;
    post(signal, kReg, c.get(), sizeof *c);
}

void registerReq(Reader& in) {
    std::unique_ptr<SipUaRegisterReq> r(new SipUaRegisterReq{});
    // Profile 1 comes up one time in eight. SipUa_authContext() returns null for it, so the
    // registration also meets a profile without a context.
    r->profile = in.byte() % 8 == 0 ? 1 : 0;
    strcpy(r->aor, in.byte() & 1 ? "sip:alice@192.0.2.50" : "alice");
    r->waitForNewConfig = in.byte() & 1;
    // One of the twelve address slots is filled and the others stay zero.
    NetAddr_initFromString(&r->addrs[in.byte() % 12], "192.0.2.50", 5060, in.byte() & 1 ? NET_PROTO_TCP : NET_PROTO_UDP);
    post(SIP_Register_Req, kReg, r.get(), sizeof *r);
}

void step(Reader& in) {
    switch (in.byte() % 12) {
    case 0:
    case 1:
    case 2:
    case 3: {
        auto m = decode(response(in));
        if (!m) return;
        // Built in its message buffer: the SIP messages in it point into their own pools.
        SipTransUserMsg* u;
        MsgBuf* buf = newBuf(kUa, &u);
        u->iTransId = 1;
        // The confirmations, challenges and rejections built in step() use the same reference, so
        // they address the same registration.
        u->iUserRef = 0x20000001;
        NetAddr_initFromString(&u->LocalAddr, "192.0.2.1", 5060, NET_PROTO_UDP);
        u->bSecure = in.byte() & 1;
        u->bTlsVerified = in.byte() & 1;
        SipMsg_copy(&u->Msg, m.get());
        // One answer in eight is delivered as provisional whatever its status code says.
        postTo(in.byte() & 7 ? SIPTrans_Cnf : SIPTrans_Prov_Cnf, kReg, kUa, buf);
        return;
    }
    case 4: {
        std::string text = response(in);
        text.replace(9, 3, in.byte() & 1 ? "401" : "407");
        const size_t end = text.find("\r\n") + 2;
        text.insert(end, std::string(in.byte() & 1 ? "WWW" : "Proxy") + "-Authenticate: Digest realm=\"r\", nonce=\"" +
                             std::to_string(in.word()) + "\"" + (in.byte() & 1 ? ", stale=true" : "") + "\r\n");
        auto m = decode(text);
        if (!m) return;
        SipTransAuthChallenge* c;
        MsgBuf* buf = newBuf(kUa, &c);
        c->iTransId = 1;
        c->iUserRef = 0x20000001;
        SipMsg_copy(&c->Response, m.get());
        SipMsg_initRequest(&c->Request);
        postTo(SIPTrans_Auth_Challenge, kReg, kUa, buf);
        return;
    }
    case 5: {
        SipTransRej r{};
        r.iTransId = 1;
        r.iUserRef = 0x20000001;
        // Gives -1 to 14, so a negative exception code is tried too.
        r.iException = int32_t(in.byte() % 16) - 1;
        NetAddr_initFromString(&r.Addr, "192.0.2.50", 5060, NET_PROTO_UDP);
        post(SIPTrans_Rej, kReg, &r, sizeof r);
        return;
    }
    case 6: post(SipTrnsp_Connection_Lost_Ind, kReg, nullptr, 0); return;
    case 7: post(SIP_UnRegister_And_UnSubscribe_Req, kReg, nullptr, 0); return;
    case 8: configure(in, in.byte() & 1 ? SIP_Config_Notice_Req : SIP_Int_Config_Req); return;
    case 9: registerReq(in); return;
    case 10: post(SIP_Options_Req, kReg, nullptr, 0); return;
    default: {
        fsmtest::settleLoop();
        // The clock may move by up to 3999999 of its units in one step, and timers due within that
        // span fire one at a time.
        const uint64_t until = sys_manualClockNow() + uint64_t(in.word() % 4000000u);
        // After each timer the messages it caused are handled, so a timer armed by them can still
        // fire within the same span. The bound of 200 ends the loop when a timer keeps arming
        // itself again.
        for (int n = 0; n < 200 && sys_manualClockFireNext(until); ++n) fsmtest::settleLoop();
        return;
    }
    }
}

}  // namespace

// The transport's address and the user agent's context, as the registration reads them.
const NetAddr* SipTrnsp_getLocalAddr(int family) { return family == 0 ? &g_local : nullptr; }
// Only profile 0 has a context; callers have to accept null for the others.
SipAuthContext* SipUa_authContext(int32_t profile) { return profile == 0 ? &g_auth : nullptr; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = false;
    // The address and the credentials are set once per process, before startRuntime(), so they are
    // in place when the registration first asks for them.
    if (!started) {
        started = true;
        NetAddr_initFromString(&g_local, "192.0.2.1", 5060, NET_PROTO_TCP);
        SIPAUTH_init(&g_auth);
        SIPAUTH_setCredentials(&g_auth, "alice", "", "secret", "192.0.2.1");
    }
    startRuntime(kSpecies);
    const long buffers = sys_outstandingBufCount();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Without this the first answers of an input could copy headers from a request of the
        // input before.
        g_lastRequest.clear();
    }
    Reader in{data, size};
    // The configuration is sent and handled before the register request, and that request before
    // the first step, so the random steps start from a registration under way.
    configure(in, SIP_Int_Config_Req);
    fsmtest::settleLoop();
    registerReq(in);
    fsmtest::settleLoop();
    runSteps(in, 64, [&] { step(in); });
    resetToIdle(kReg, kUa);
    // Counted after the reset to idle, when the registration should have given back what it kept.
    if (sys_outstandingBufCount() != buffers) abort();
    return 0;
}
