// Sequences of what the transaction layer and the application deliver, into
// the user agent with recording owners around it: requests, responses and
// 2xx indications with Call-IDs, tags and methods from small sets (so that
// dialogs are met again), random cookies, rejections, challenges, call
// signals and registration reports. Every request the user agent is given
// gets at most one final answer; nothing leaks (the runtime's buffer count
// returns to its start after each input).
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "FsmResourceCheck.h"
#include "SipFsmFuzz.h"
#include "cfg/applstrt.h"
#include "sip/sipconfig.h"
#include "sip/sipmodule.h"
#include "sip/siptrans.h"
#include "sip/sipua.h"
#include "sipmsg/sippartialdecoder.h"
#include "sipregctl.h"

namespace {

using sipfuzz::decode;
using sipfuzz::newBuf;
using sipfuzz::postTo;
using sipfuzz::Reader;
using sipfuzz::resetToIdle;
using sipfuzz::runSteps;
using sipfuzz::startRuntime;

// Held whenever g_finals is touched: by record() and at the start of an input.
std::mutex g_lock;
// The ids are those step() gives to incoming requests. An id absent from the map counts as zero.
std::map<int32_t, int> g_finals;  // final answers per transaction id

// Sends an empty confirmation back to whoever sent the task. On success the buffer belongs to the
// receiver; when sending fails it is still ours and goes back, or the count at the end of the
// input would not fit.
void reply(FsmTask* task, uint32_t signal) {
    MsgBuf* buf = fsm_getBuf(task, 0);
    if (!fsm_sendMsg(task, signal, task->sender.specId, task->sender.instance, buf)) fsm_returnMsgBuf(task, buf);
}

// Plays the owners around the user agent. Four control requests are confirmed at once, so a
// sequence that needs these confirmations can go on, and final answers are counted.
void record(FsmTask* task) {
    switch (task->signal) {
    case SIP_Int_Config_Req: reply(task, SIP_Config_Cnf); break;
    case SIP_Reset_To_Idle_Req: reply(task, SIP_Reset_To_Idle_Cnf); break;
    case SIP_Config_Notice_Req: reply(task, SIP_Config_Notice_Cnf); break;
    case SIP_UnRegister_And_UnSubscribe_Req: reply(task, SIP_UnRegister_And_UnSubscribe_Cnf); break;
    case SIPTrans_Res:
        if (task->msg && task->msg->len >= sizeof(SipTransUserMsg)) {
            const auto* u = static_cast<const SipTransUserMsg*>(fsm_msgData(task->msg));
            std::lock_guard<std::mutex> guard(g_lock);
            // The status code is not looked at: each SIPTrans_Res counts as final. For one
            // transaction the first gives 1, and a second gives 2 and aborts.
            if (++g_finals[u->iTransId] > 1) abort();  // a request answered twice
        }
        break;
    default: break;
    }
}

const SPEC_DESC& kRecDesc = sipfuzz::Recorder<record>::desc;

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
// Eleven dialog instances, numbered 0 to 10. The case in step() where a dialog ends depends on
// this number and has to change with it.
const FsmInstCfg kEleven = {-1, nullptr, fsm_spreadEven, 0, 0, 11};
const FsmInstCfg kTwelve = {-1, nullptr, fsm_spreadEven, 0, 0, 12};
// The user agent is the species under test; the eight others run the recorder. Anything it sends
// to them therefore reaches record().
const FsmSpecCfg kSpecies[] = {
    {SPEC_SipStack, &kRecDesc, 1, &kOne},         {SPEC_SipDialog, &kRecDesc, 1, &kEleven},
    {SPEC_SipReg, &kRecDesc, 1, &kTwelve},        {SPEC_SipEvNotify, &kRecDesc, 1, &kOne},
    {SPEC_SipOoSessionInfo, &kRecDesc, 1, &kOne}, {SPEC_SipService, &kRecDesc, 1, &kOne},
    {SPEC_turn_prober, &kRecDesc, 1, &kOne},      {SPEC_SipTrLay, &kRecDesc, 1, &kOne},
    {SPEC_SipUa, &SipUa_specDesc, 1, &kOne},      {FSM_NO_ID, nullptr, -1, nullptr},
};

constexpr FsmAddr kUa{SPEC_SipUa, 0};
constexpr FsmAddr kLayer{SPEC_SipTrLay, 0};
constexpr FsmAddr kStack{SPEC_SipStack, 0};

// FOO is no SIP method and stands for methods the user agent does not know.
const char* const kMethods[] = {"INVITE", "ACK",       "BYE",    "CANCEL", "OPTIONS",  "INFO",    "MESSAGE",  "REFER",
                                "NOTIFY", "SUBSCRIBE", "UPDATE", "PRACK",  "REGISTER", "PUBLISH", "BENOTIFY", "FOO"};
// Four Call-IDs and four tags keep the number of combinations small, so later messages often fall
// into a dialog opened by earlier ones.
const char* const kCallIds[] = {"c0@192.0.2.9", "c1@192.0.2.9", "c2@192.0.2.9", "c3@192.0.2.9"};
// The empty entry leaves the tag parameter out. In To this is what a request outside a dialog
// looks like.
const char* const kTags[] = {"", "t0", "t1", "t2"};
// Complete header lines, each with its CRLF, so a pick can be appended directly. The Replaces
// entry names c1, t1 and t2 from the sets above and can so hit a dialog that exists.
const char* const kExtras[] = {"",
                               "Event: refer\r\nSubscription-State: active\r\nContent-Type: message/sipfrag\r\n",
                               "Event: presence\r\n",
                               "Require: 100rel, x-odd\r\n",
                               "Require: com.sovrak.sdp.duo.enable\r\n",
                               "Refer-To: <sip:x@192.0.2.7>\r\nRefer-Sub: false\r\n",
                               "Refer-To: <sip:x@192.0.2.7>\r\n",
                               "Replaces: c1@192.0.2.9;to-tag=t1;from-tag=t2\r\n",
                               "Content-Type: text/plain\r\n",
                               "Expires: 60\r\n"};
// The second body is a status line, as a message/sipfrag body in a NOTIFY for a REFER carries it.
// Body and headers are picked separately and need not fit.
const char* const kBodies[] = {"", "SIP/2.0 200 OK\r\n", "hello"};

// Returns the text of a request and hands the method out separately, because step() treats ACK
// differently from the others.
std::string request(Reader& in, std::string* methodOut) {
    const std::string method = in.pick(kMethods);
    *methodOut = method;
    const std::string from = in.pick(kTags), to = in.pick(kTags);
    const std::string body = in.pick(kBodies);
    std::string t = method + " sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK" +
                    std::to_string(in.byte()) + "\r\n";
    // A second Via makes half of the requests look as if they had passed a proxy.
    if (in.byte() & 1) t += "Via: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bKp\r\n";
    t += "From: <sip:bob@192.0.2.9>" + (from.empty() ? "" : ";tag=" + from) + "\r\n";
    t += "To: <sip:alice@192.0.2.1>" + (to.empty() ? "" : ";tag=" + to) + "\r\n";
    t +=
        std::string("Call-ID: ") + in.pick(kCallIds) + "\r\nCSeq: " + std::to_string(in.byte()) + " " + method + "\r\n";
    // One request in four has no Contact, so there is then no address to send later requests of
    // the dialog to.
    if (in.byte() & 3) t += "Contact: <sip:bob@192.0.2.9:5060>\r\n";
    t += in.pick(kExtras);
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return t;
}

// Builds a response to a request of our own: alice stands in From and bob in To, the other way
// round from request(). Call-ID and tags come from the same small sets.
std::string response(Reader& in) {
    static const int kStatus[] = {100, 180, 183, 200, 202, 302, 401, 404, 407, 481, 486, 500, 603};
    const int status = kStatus[in.byte() % (sizeof kStatus / sizeof kStatus[0])];
    const std::string method = in.pick(kMethods);
    const std::string from = in.pick(kTags), to = in.pick(kTags);
    std::string t = "SIP/2.0 " + std::to_string(status) + " R\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKr\r\n";
    // A second Via in a response means it was not meant for this user agent alone, since its own
    // should be the only one left.
    if (in.byte() & 1) t += "Via: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bKq\r\n";
    t += "From: <sip:alice@192.0.2.1>" + (from.empty() ? "" : ";tag=" + from) + "\r\n";
    t += "To: <sip:bob@192.0.2.9>" + (to.empty() ? "" : ";tag=" + to) + "\r\n";
    t += std::string("Call-ID: ") + in.pick(kCallIds) + "\r\nCSeq: 1 " + method + "\r\n";
    // 401 and 407 each get their own challenge header, so a digest answer can be worked out from
    // either.
    if (status == 401) t += "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n";
    if (status == 407) t += "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n";
    // Port 5070 differs from the 5060 in the Contact of request(), so a dialog can see its remote
    // target change.
    t += "Contact: <sip:bob@192.0.2.9:5070>\r\nContent-Length: 0\r\n\r\n";
    return t;
}

// The receiver is fixed to the user agent, and the caller names the neighbour the message seems to
// come from.
void post(uint32_t signal, FsmAddr from, MsgBuf* buf) { postTo(signal, kUa, from, buf); }

// Sends a configuration as if from the stack. It opens each input and can come again from step(),
// while dialogs and transactions are still open.
void configure(Reader& in) {
    std::unique_ptr<SipConfig> c(new SipConfig{});
    auto addr = [](uint32_t fsmId, uint32_t inst) { return SipConfigAddr{int32_t(fsmId), int32_t(inst)}; };
    c->stackAddr = addr(SPEC_SipStack, 0);
    c->uaAddr = addr(SPEC_SipUa, 0);
    c->trLayAddr = addr(SPEC_SipTrLay, 0);
    c->trnspAddr = addr(SPEC_SipTrnsp, 0);
    c->serviceAddr = addr(SPEC_SipService, 0);
    c->profile.inUse = 1;
    // Gives -1 to 2.
    c->profile.ipVersion = in.byte() % 4 - 1;
    g_strlcpy(c->profile.aszOutboundProxy[0], "proxy.example.net", SIP_OUTBOUND_TEXT);
    const uint8_t flags = in.byte();
    c->bForceProxy = flags & 1;
    c->bOutbound = (flags >> 1) & 1;
    // The remainder is taken by SIP_MAX_OPTIONS + 1, so an empty list and a completely full one
    // both occur. The loop below fills just the counted entries, with values from 0 to 8.
    c->optionCount = uint8_t(in.byte() % (SIP_MAX_OPTIONS + 1));
    for (int i = 0; i < c->optionCount; ++i) c->optionList[i] = in.byte() % 9;
    SipServerQuirks_build(&c->serverQuirks, in.byte() % 11);
    MsgBuf* buf = sys_getBuf(sys_getGlobData(), kStack, sizeof *c);
    memcpy(fsm_msgData(buf), c.get(), sizeof *c);
    post(SIP_Int_Config_Req, kStack, buf);
}

// Posts one message chosen by the input. The transaction counter is passed by reference, so
// numbers stay unique over all steps of an input.
void step(Reader& in, int32_t& nextTrans) {
    switch (in.byte() % 12) {
    case 0:
    case 1:
    case 2: {  // a request from the layer
        std::string method;
        auto m = decode(request(in, &method));
        if (!m) return;
        SipTransUserMsg* u;
        MsgBuf* buf = newBuf(kLayer, &u);
        // ACK gets no answer in SIP, so it carries -1 and uses up no number. Other requests take
        // the next one, which lets g_finals tell them apart.
        u->iTransId = method == "ACK" ? -1 : nextTrans++;
        u->iUserRef = -1;
        SipMsg_copy(&u->Msg, m.get());
        // Whether the request came over a secure transport is up to the input and not tied to its
        // Via.
        u->bSecure = in.byte() & 1;
        // About half of the ACKs are delivered as the acknowledgement of a 2xx, the rest like an
        // ordinary request.
        post(method == "ACK" && (in.byte() & 1) ? SIPTrans_200_Ack_Ind : SIPTrans_Ind, kLayer, buf);
        return;
    }
    case 3:
    case 4: {  // a response or a 2xx without transaction
        auto m = decode(response(in));
        if (!m) return;
        SipTransUserMsg* u;
        MsgBuf* buf = newBuf(kLayer, &u);
        // Gives 0 to 255, so it may equal the number of a request delivered before or name none at
        // all.
        u->iTransId = int32_t(in.byte());
        // A random word as reference. Most of these were never handed out by the user agent, which
        // must then not take them for one of its own.
        u->iUserRef = int32_t(in.word());
        SipMsg_copy(&u->Msg, m.get());
        static const uint32_t kSignals[] = {SIPTrans_Cnf, SIPTrans_Prov_Cnf, SIPTrans_200_Ok_Ind};
        // The signal is chosen apart from the status code, so a 100 may come as a final
        // confirmation and a 603 as a 2xx indication.
        post(kSignals[in.byte() % 3], kLayer, buf);
        return;
    }
    case 5: {  // a transport rejection
        SipTransRej* r;
        MsgBuf* buf = newBuf(kLayer, &r);
        r->iTransId = int32_t(in.byte());
        r->iUserRef = int32_t(in.word());
        r->iException = in.byte() % 14;
        post(SIPTrans_Rej, kLayer, buf);
        return;
    }
    case 6: {  // a challenge
        std::string method;
        auto req = decode(request(in, &method));
        auto rsp = decode(response(in));
        // Both texts are decoded before the buffer is taken, so leaving here when one fails holds
        // nothing back.
        if (!req || !rsp) return;
        SipTransAuthChallenge* c;
        MsgBuf* buf = newBuf(kLayer, &c);
        c->iTransId = int32_t(in.byte());
        c->iUserRef = int32_t(in.word());
        SipMsg_copy(&c->Request, req.get());
        SipMsg_copy(&c->Response, rsp.get());
        post(SIPTrans_Auth_Challenge, kLayer, buf);
        return;
    }
    case 7: {  // a call from the application
        SipUaInviteReq* r;
        MsgBuf* buf = newBuf(kStack, &r);
        // The second number runs from 0 to 7, the range that the dialog and call signals below use
        // too, so those can meet a call started here.
        r->ref = SipCallRef{int32_t(in.byte()), int32_t(in.byte() % 8), -1};
        r->profile = in.byte() % 8 == 0 ? 1 : 0;
        SipUaPayloadPool_init(&r->pool);
        post(SIPUA_Invite_Req, kStack, buf);
        return;
    }
    case 8: {  // a dialog ends
        SipDialogTermInd* t;
        // Drawn from 0 to 11, one more than the eleven dialogs there are.
        const FsmAddr from{SPEC_SipDialog, uint32_t(in.byte() % 12)};
        MsgBuf* buf = newBuf(from, &t);
        t->ref = SipCallRef{1, int32_t(in.byte() % 8), -1};
        t->transferInProgress = in.byte() & 1;
        // Instance 11 does not exist and cannot be a sender. The buffer was already taken for it
        // and has to be freed here, or the final count would abort.
        if (from.instance >= 11) {
            sys_freeBuf(buf);
            return;
        }
        post(SIPUA_Term_Ind, from, buf);
        return;
    }
    case 9: {  // the application's call signals by stack id
        static const uint32_t kSignals[] = {SIPUA_Bye_Req,   SIPUA_Bye_Res,   SIPUA_Info_Req,
                                            SIPUA_Refer_Res, SIPUA_Alert_Req, SIPUA_Invite_Cnf_Ack};
        const uint32_t signal = kSignals[in.byte() % 6];
        SipUaReferReq* r;  // the largest of them: a SipCallRef first in each
        MsgBuf* buf = newBuf(kStack, &r);
        r->ref = SipCallRef{1, int32_t(in.byte() % 8), -1};
        post(signal, kStack, buf);
        return;
    }
    case 10: {  // a registration report
        SipUaRegistrationReport* r;
        MsgBuf* buf = newBuf(FsmAddr{SPEC_SipReg, 0}, &r);
        r->profile = in.byte() % 4 == 0 ? 1 : 0;
        g_strlcpy(r->slot.registrar, "reg.example", sizeof r->slot.registrar);
        // Gives 0 to 13, while there are twelve registration instances, so 12 and 13 test an index
        // past the end.
        r->slot.index = int32_t(in.byte() % 14);
        r->slot.status = in.byte() % 3;
        post(SIPUA_Registration_Report, FsmAddr{SPEC_SipReg, 0}, buf);
        return;
    }
    default: {  // the stack: a MESSAGE, a reset, a new configuration or an unregistration
        switch (in.byte() % 4) {
        case 0: {
            SipUaMessage* m;
            MsgBuf* buf = newBuf(kStack, &m);
            m->ref = SipCallRef{-1, -1, int32_t(in.byte())};
            g_strlcpy(m->target, "sip:bob@192.0.2.9", sizeof m->target);
            // Half of the messages name an originator that does not parse as a URI, so the user
            // agent has to handle a sender it cannot use.
            g_strlcpy(m->originator, in.byte() & 1 ? "sip:alice@192.0.2.1" : "not a uri", sizeof m->originator);
            post(SIP_Message_Req, kStack, buf);
            return;
        }
        // A reset in the middle of the sequence; the steps after it meet a user agent that has
        // dropped its state.
        case 1: post(SIP_Reset_To_Idle_Req, kStack, sys_getBuf(sys_getGlobData(), kStack, 0)); return;
        case 2: configure(in); return;
        default: post(SIP_UnRegister_And_UnSubscribe_Req, kStack, sys_getBuf(sys_getGlobData(), kStack, 0)); return;
        }
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    startRuntime(kSpecies);
    // Taken before the first message, so it holds just what the runtime itself keeps.
    const long buffers = sys_outstandingBufCount();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Ids start at 0 again for each input, so counts from the last one would turn a first
        // answer into a second.
        g_finals.clear();
    }
    Reader in{data, size};
    configure(in);
    // The configuration is handled, including the confirmations record() sends, before the first
    // step is posted.
    fsmtest::settleLoop();
    int32_t nextTrans = 0;
    runSteps(in, 64, [&] { step(in, nextTrans); });
    // What the user agent kept goes back to the pool.
    resetToIdle(kUa, kStack);
    // Dialogs and transactions may hold buffers during the steps, so the comparison makes sense
    // only after the reset to idle.
    if (sys_outstandingBufCount() != buffers) abort();
    return 0;
}
