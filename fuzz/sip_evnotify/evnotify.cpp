// Sequences of what the network, the application and the clock bring to the
// event notification species: incoming SUBSCRIBE, NOTIFY and BENOTIFY (and
// other) requests with Expires, Event, Subscription-State, Call-IDs the
// species uses and bodies; answers, challenges and transport failures for the
// SUBSCRIBE, PUBLISH and NOTIFY requests it sent (Expires, Min-Expires,
// Retry-After, SIP-ETag, Warning, Record-Route); subscribe, publish, notify
// and unsubscribe requests; ticks. Every incoming request gets at most one
// final answer, and nothing leaks: buffers and timers are back where they
// were after each input.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>

#include "FsmResourceCheck.h"
#include "SipFsmFuzz.h"
#include "cfg/applstrt.h"
#include "sip/sipconfig.h"
#include "sip/sipevnotify.h"
#include "sip/sipmodule.h"
#include "sip/sipshared.h"
#include "sip/siptrans.h"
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

// One SUBSCRIBE, PUBLISH or NOTIFY kept for later. answer() puts the cookie back as iUserRef and
// copies Via, From, To, Call-ID and CSeq out of the text, so its answer matches the request it was
// made for.
struct Sent {
    int32_t cookie;
    std::string text;
};

// Held wherever the two containers below are touched: in record(), callId(), answer() and at the
// start of an input.
std::mutex g_lock;
std::map<int32_t, int> g_finals;  // final answers per incoming transaction id
// Filled by record() and read by callId() and answer(). Entries stay after use, so one request can
// be answered several times within an input.
std::vector<Sent> g_sent;         // requests the species handed to the user agent

// Runs for the three species that stand around the real one. The message length is checked against
// the struct before the cast, so a short body is passed over and not read beyond its end.
void record(FsmTask* task) {
    if (!task->msg) return;
    if (task->signal == SIPTrans_Res && task->msg->len >= sizeof(SipTransUserMsg)) {
        const auto* u = static_cast<const SipTransUserMsg*>(fsm_msgData(task->msg));
        // Codes below 200 are provisional and may be repeated for one transaction, so they do not
        // count towards the limit of one final answer.
        if (SipMsg_getStatusCode(&u->Msg) < 200) return;
        std::lock_guard<std::mutex> guard(g_lock);
        // A missing id starts at zero in the map. The first final answer for transaction 1000
        // therefore gives 1 and passes, and a second gives 2 and aborts.
        if (++g_finals[u->iTransId] > 1) abort();  // a request answered twice
    } else if (task->signal == SIPUA_Trans_Req && task->msg->len >= sizeof(struct SIPUA_Trans_Req)) {
        const auto* r = static_cast<const struct SIPUA_Trans_Req*>(fsm_msgData(task->msg));
        // The species must hand the user agent a request here; a response in this signal stops the
        // run.
        if (!SipMsg_isRequest(&r->msg)) abort();
        std::lock_guard<std::mutex> guard(g_lock);
        // Requests after the 64th are dropped, which bounds the memory of an input. An index taken
        // from one byte still reaches each entry kept.
        if (g_sent.size() < 64) g_sent.push_back(Sent{r->cookie, encode(&r->msg, 60000)});
    }
}

const SPEC_DESC& kRecDesc = sipfuzz::Recorder<record>::desc;

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
// Only the event notification species is real. The user agent, the transaction layer and the stack
// are recorders, so what the species sends them ends in record().
const FsmSpecCfg kSpecies[] = {
    {SPEC_SipEvNotify, &SipEvNotify_specDesc, 1, &kOne},
    {SPEC_SipUa, &kRecDesc, 1, &kOne},
    {SPEC_SipTrLay, &kRecDesc, 1, &kOne},
    {SPEC_SipStack, &kRecDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

constexpr FsmAddr kEv{SPEC_SipEvNotify, 0};
constexpr FsmAddr kUa{SPEC_SipUa, 0};
constexpr FsmAddr kStack{SPEC_SipStack, 0};

// Used for the Event header of incoming requests and for the event field of application requests.
// The empty entry makes incoming() leave the header out, while an application request then carries
// an empty name.
const char* const kEvents[] = {"presence", "ua-profile",    "zul-status",      "dialog",
                               "",         "presence;id=1", "message-summary", "zul-status;x=\"y\""};
const char* const kUris[] = {
    "sip:a@example.com",       "sip:b@example.com", "sip:a@example.com;transport=tcp", "not a uri", "",
    "sips:[2001:db8::1]:5061", "sip:c@192.0.2.4"};
// Whole header lines with their CRLF, so a pick is appended as it is and the empty entry leaves
// the header out. kExpires and kTypes work the same way.
const char* const kStates[] = {"", "Subscription-State: active;expires=600\r\n",
                               "Subscription-State: terminated;reason=timeout\r\n", "Subscription-State: pending\r\n",
                               "Subscription-State: terminated\r\n"};
// 4294967295 is the largest value of 32 unsigned bits. Read as a signed 32-bit number it would be
// -1, and adding to it would wrap.
const char* const kExpires[] = {"",
                                "Expires: 0\r\n",
                                "Expires: 10\r\n",
                                "Expires: 30\r\n",
                                "Expires: 3600\r\n",
                                "Expires: 7200\r\n",
                                "Expires: 4294967295\r\n"};
// The last body uses the boundary b1 that the multipart entry of kTypes names. Body and type are
// picked apart, so they also meet in combinations that do not fit.
const char* const kBodies[] = {"", "<?xml version=\"1.0\"?><presence/>", "plain", "--b1\r\nx\r\n--b1--\r\n"};
const char* const kTypes[] = {"", "Content-Type: application/pidf+xml\r\n",
                              "Content-Type: multipart/related;boundary=\"b1\"\r\n"};
// NOTIFY and SUBSCRIBE stand twice to come up more often. MESSAGE and PUBLISH cover methods
// arriving here besides the subscription ones.
const char* const kMethods[] = {"NOTIFY", "NOTIFY", "BENOTIFY", "SUBSCRIBE", "SUBSCRIBE", "MESSAGE", "PUBLISH"};

// A Call-ID the species uses now and then, else one of a small set.
std::string callId(Reader& in) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // With nothing sent yet the test stops before it reads a byte, and the fixed list below is
        // used. Otherwise an odd byte selects a recorded request, and the next byte says which
        // one.
        if (!g_sent.empty() && (in.byte() & 1)) return headerOf(g_sent[in.byte() % g_sent.size()].text, "Call-ID");
    }
    static const char* const kIds[] = {"w1@192.0.2.9", "w2@192.0.2.9", "x"};
    return in.pick(kIds);
}

void post(uint32_t signal, FsmAddr from, MsgBuf* buf) { postTo(signal, kEv, from, buf); }

// Sends a full SipConfig whose unset fields are zero. It runs once before the steps and again from
// application(), so the species also meets a new configuration while subscriptions are open.
void configure(Reader& in) {
    std::unique_ptr<SipConfig> c(new SipConfig{});
    c->stackAddr = SipConfigAddr{int32_t(SPEC_SipStack), 0};
    c->uaAddr = SipConfigAddr{int32_t(SPEC_SipUa), 0};
    c->trLayAddr = SipConfigAddr{int32_t(SPEC_SipTrLay), 0};
    // Gives -1 to 3, so values at both ends of the range are tried, a negative one included.
    c->profile.ipVersion = int32_t(in.byte() % 5) - 1;
    c->bSysAuth = in.byte() & 1;
    SipServerQuirks_build(&c->serverQuirks, in.byte() % 11);
    MsgBuf* buf = sys_getBuf(sys_getGlobData(), kUa, sizeof *c);
    memcpy(fsm_msgData(buf), c.get(), sizeof *c);
    post(SIP_Int_Config_Req, kUa, buf);
}

void fillUrls(Reader& in, SipEvUrls* u) {
    g_strlcpy(u->toUri, in.pick(kUris), sizeof u->toUri);
    g_strlcpy(u->fromUri, in.pick(kUris), sizeof u->fromUri);
    if (in.byte() % 4 == 0) g_strlcpy(u->routeUri, in.pick(kUris), sizeof u->routeUri);
    if (in.byte() % 4 == 0) g_strlcpy(u->requestUri, in.pick(kUris), sizeof u->requestUri);
    // Gives -1 to 10 while the loop below fills entries 0 to 9. The species meets a negative
    // count, zero and a completely full list.
    u->supportedCount = int32_t(in.byte() % 12) - 1;
    // Even entries are empty and odd ones hold eventlist, so a list built from them has to deal
    // with gaps.
    for (int i = 0; i < 10; ++i) g_strlcpy(u->supported[i], i % 2 ? "eventlist" : "", sizeof u->supported[i]);
    u->appearanceIndex = int32_t(in.byte() % 3);
}

// Builds a request as text, decodes it and posts it as an indication. Text the decoder refuses
// ends the step before a buffer is taken, so nothing has to be given back.
void incoming(Reader& in, int32_t transId) {
    const std::string method = in.pick(kMethods);
    const std::string body = in.pick(kBodies);
    std::string t = method + " sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9;branch=z9hG4bK" +
                    std::to_string(transId) + "\r\nFrom: <" + in.pick(kUris) + ">;tag=f" +
                    std::to_string(in.byte() % 3) + "\r\nTo: <sip:alice@example.com>\r\nCall-ID: " + callId(in) +
                    "\r\nCSeq: " + std::to_string(in.byte()) + " " + method + "\r\n";
    const char* event = in.pick(kEvents);
    if (*event) t += std::string("Event: ") + event + "\r\n";
    t += in.pick(kExpires);
    t += in.pick(kStates);
    if (in.byte() & 1) t += "Call-Info: <sip:192.0.2.9>;appearance-index=2\r\n";
    if (in.byte() % 4 == 0) t += "Record-Route: <sip:proxy.example.com;lr>\r\n";
    // A body may go without a Content-Type, but an empty body never gets one.
    if (!body.empty()) t += in.pick(kTypes);
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto m = decode(t);
    if (!m) return;
    SipTransUserMsg* u;
    MsgBuf* buf = newBuf(kUa, &u);
    u->iTransId = transId;
    // The request comes from the network and answers nothing the species sent, so there is no
    // cookie to return; answer() fills this field with one.
    u->iUserRef = -1;
    // The message is copied with its own function into the posted buffer, because a SIP message
    // points into its own pool and a plain byte copy would keep pointing into m.
    SipMsg_copy(&u->Msg, m.get());
    post(SIPTrans_Ind, kUa, buf);
}

// An answer, challenge or failure for one of the requests the species sent.
void answer(Reader& in) {
    Sent s;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_sent.empty()) return;
        // A copy is taken so that the lock is free again before decoding and posting, and so that
        // a later push into g_sent cannot move the text away.
        s = g_sent[in.byte() % g_sent.size()];
    }
    static const int kStatus[] = {200, 202, 401, 403, 404, 407, 412, 423, 480, 481, 489, 500, 503, 603};
    const int status = kStatus[in.byte() % (sizeof kStatus / sizeof kStatus[0])];
    const uint8_t kind = in.byte() % 8;
    // One kind in eight is a transport failure without any SIP message. Half of these carry the
    // cookie of the request, the others a random word the species may not know.
    if (kind == 0) {
        SipTransRej* r;
        MsgBuf* buf = newBuf(kUa, &r);
        r->iTransId = 3;
        r->iUserRef = in.byte() & 1 ? s.cookie : int32_t(in.word());
        r->iException = in.byte() % 14;
        post(SIPTrans_Rej, kUa, buf);
        return;
    }
    // The tag added to To is s0 or s1, so two answers to one request can name different remote
    // ends.
    std::string t = "SIP/2.0 " + std::to_string(status) + " R\r\nVia: " + headerOf(s.text, "Via") +
                    "\r\nFrom: " + headerOf(s.text, "From") + "\r\nTo: " + headerOf(s.text, "To") + ";tag=s" +
                    std::to_string(in.byte() % 2) + "\r\nCall-ID: " + headerOf(s.text, "Call-ID") + "\r\n";
    if (in.byte() % 8) t += "CSeq: " + headerOf(s.text, "CSeq") + "\r\n";
    t += in.pick(kExpires);
    // Steps of 20 from 0 to 5100, which lie below as well as above the 600 to 1800 seconds that
    // application() asks for.
    if (in.byte() & 1) t += "Min-Expires: " + std::to_string(in.byte() * 20) + "\r\n";
    if (in.byte() & 1) t += "Retry-After: " + std::to_string(in.byte()) + "\r\n";
    if (in.byte() & 1) t += "SIP-ETag: e" + std::to_string(in.byte()) + "\r\n";
    if (in.byte() % 4 == 0) t += "Warning: 399 example.com \"w\"\r\n";
    if (in.byte() % 4 == 0) t += "Record-Route: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>\r\n";
    if (status == 401) t += "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n\"\r\n";
    t += "Content-Length: 0\r\n\r\n";
    auto m = decode(t);
    if (!m) return;
    // Kind 0 has returned already, so kinds 1 to 3 make a 401 a challenge and kinds 4 to 7 deliver
    // it as a plain confirmation.
    if (status == 401 && kind < 4) {
        // A challenge carries the request together with the response, so the recorded text is
        // decoded once more to supply it.
        auto req = decode(s.text);
        if (!req) return;
        SipTransAuthChallenge* c;
        MsgBuf* buf = newBuf(kUa, &c);
        c->iTransId = 3;
        c->iUserRef = s.cookie;
        SipMsg_copy(&c->Request, req.get());
        SipMsg_copy(&c->Response, m.get());
        post(SIPTrans_Auth_Challenge, kUa, buf);
        return;
    }
    SipTransUserMsg* u;
    MsgBuf* buf = newBuf(kUa, &u);
    u->iTransId = 3;
    u->iUserRef = in.byte() % 8 ? s.cookie : int32_t(in.word());
    SipMsg_copy(&u->Msg, m.get());
    // One in eight goes out under the provisional signal although each status in kStatus is final,
    // so signal and code can disagree.
    post(in.byte() % 8 ? SIPTrans_Cnf : SIPTrans_Prov_Cnf, kUa, buf);
}

void application(Reader& in) {
    switch (in.byte() % 10) {
    case 0:
    case 1: {
        SipEvSubscribeReq* q;
        MsgBuf* buf = newBuf(kStack, &q);
        q->cookie = int32_t(in.byte());
        g_strlcpy(q->event, in.pick(kEvents), sizeof q->event);
        // Gives 0, 600, 1200 or 1800. The delay below gives 0, 20, 40 or 60.
        q->expires = int32_t(in.byte() % 4) * 600;
        q->delay = int32_t(in.byte() % 4) * 20;
        fillUrls(in, &q->urls);
        if (in.byte() & 1) SipBody_set(&q->body, "<x/>", 4, "application/xml", "");
        post(SipEvNotify_Subscribe_Req, kStack, buf);
        return;
    }
    case 2: {
        SipEvUnSubscribeReq* q;
        MsgBuf* buf = newBuf(kStack, &q);
        g_strlcpy(q->event, in.pick(kEvents), sizeof q->event);
        fillUrls(in, &q->urls);
        post(SipEvNotify_Un_Subscribe_Req, kStack, buf);
        return;
    }
    case 3: {
        SipEvPublishReq* q;
        MsgBuf* buf = newBuf(kStack, &q);
        q->cookie = int32_t(in.byte());
        g_strlcpy(q->event, "presence", sizeof q->event);
        const char* body = in.pick(kBodies);
        SipBody_set(&q->body, body, int(strlen(body)), "application/pidf+xml", "");
        // Replaces the length SipBody_set stored with 0 to 255, so the field may disagree with the
        // bytes really put into the body.
        if (in.byte() % 8 == 0) q->body.length = int32_t(in.byte());
        fillUrls(in, &q->urls);
        q->expires = int32_t(in.byte() % 3) * 60;
        post(SipEvNotify_Publish_Req, kStack, buf);
        return;
    }
    case 4: {
        SipEvNotifyReq* q;
        MsgBuf* buf = newBuf(kStack, &q);
        SipBody_set(&q->body, "<s/>", 4, "application/xml", "");
        post(SipEvNotify_Notify_Req, kStack, buf);
        return;
    }
    case 5: {
        SipEvSubscribeRes* r;
        MsgBuf* buf = newBuf(kStack, &r);
        // 0 and 999 lie outside the 100 to 699 that SIP defines, so the species has to cope with a
        // status it cannot send as it stands.
        static const int kStatus[] = {200, 202, 403, 423, 489, 0, 999};
        r->status = kStatus[in.byte() % 7];
        g_strlcpy(r->callId, callId(in).c_str(), sizeof r->callId);
        post(SIP_Subscribe_Res, kStack, buf);
        return;
    }
    case 6: {
        SipEvSendEventReq* q;
        MsgBuf* buf = newBuf(kStack, &q);
        g_strlcpy(q->event, in.pick(kEvents), sizeof q->event);
        post(SipEvNotify_Subscribe_Send_Event_Req, kStack, buf);
        return;
    }
    case 7: post(SIP_UnRegister_And_UnSubscribe_Req, kUa, sys_getBuf(sys_getGlobData(), kUa, 0)); return;
    case 8: {
        static const uint32_t kSignals[] = {SipEvNotify_Go_Inactive, SIP_Reset_To_Idle_Req, SIP_Config_Notice_Req};
        post(kSignals[in.byte() % 3], kUa, sys_getBuf(sys_getGlobData(), kUa, 0));
        return;
    }
    default: configure(in); return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    startRuntime(kSpecies);
    // Both counts are taken once the runtime is up and before the first message, so the buffers
    // and timers of the runtime itself are part of the baseline.
    const long buffers = sys_outstandingBufCount();
    const long timers = sys_armedTimerCount();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Transaction ids begin at 1000 again for each input. A count left from the last one would
        // make the first answer look like a second.
        g_finals.clear();
        g_sent.clear();
    }
    Reader in{data, size};
    configure(in);
    // Lets the configuration be handled before the first step is posted.
    fsmtest::settleLoop();
    int32_t nextTrans = 1000;
    runSteps(in, 96, [&] {
        switch (in.byte() % 5) {
        // The id moves on even when the text does not decode, so no two requests of one input
        // share a count in g_finals.
        case 0: incoming(in, nextTrans++); break;
        case 1:
        case 2: answer(in); break;
        case 3: application(in); break;
        default:
            // Messages still waiting are handled first, so timers they arm exist before the clock
            // moves by up to 255000 of its units.
            fsmtest::settleLoop();
            sys_manualClockFireNext(sys_manualClockNow() + uint64_t(in.byte()) * 1000);
            break;
        }
    });
    // The kept SUBSCRIBE and the timers go.
    resetToIdle(kEv, kUa);
    // Compared after the reset to idle, because open subscriptions may rightly hold buffers and
    // timers until then.
    if (sys_outstandingBufCount() != buffers) abort();
    if (sys_armedTimerCount() != timers) abort();
    return 0;
}
