// Requests, responses, rejections, challenges, timers and the application's
// signals in random order into one dialog (placing or taking a call), with
// random CSeq, RSeq, RAck, Session-Expires, Min-SE, Expires, Refer-To and
// Replaces values, and recording species around it. Checked: no request is
// answered twice with a final response; the session and ringing timers never
// fire sooner than the shortest interval allows (a peer's seconds never wrap
// into a short timer); after each input every buffer is back.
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
#include "sip/sipdialog.h"
#include "sip/sipmodule.h"
#include "sip/siptrans.h"
#include "sipdialog.h"
#include "sipmsg/sippartialdecoder.h"

namespace {

using sipfuzz::decode;
using sipfuzz::newBuf;
using sipfuzz::postTo;
using sipfuzz::Reader;
using sipfuzz::resetToIdle;
using sipfuzz::runSteps;
using sipfuzz::startRuntime;

// The shortest runs: a session timer half the smallest interval (the minimum
// of 90 s) less the random 4 s; the ringing timer an Expires of 1 plus 10 s.
constexpr uint64_t kShortestSessionMs = 41000;
constexpr uint64_t kShortestRingingMs = 11000;

// Guards g_finals, which record() updates while the species run and the entry point clears between
// inputs.
std::mutex g_lock;
// Ids start again at 0 with each input, so the counts are only meaningful within one input.
std::map<int32_t, int> g_finals;  // final answers per transaction id

// The dialog under test runs through this wrapper, which sees when its session
// and ringing timers start and when they fire.
uint64_t g_started[2];
// Stands in for the dialog's own job: it checks a timer signal before the real state job sees it,
// runs that job, then notes which timers the job started. The check has to come first, because
// handling the signal may change timerValue.
void runDialog(FsmTask* task) {
    auto* d = static_cast<SipDialogData*>(task->privData);
    // Only instance 0 is driven by this test, and g_started has room for one dialog's two timers.
    const bool watched = d && task->self.instance == 0;
    uint32_t before[2] = {0, 0};
    if (watched) {
        const int kind = task->signal == SIP_Session_Timeout   ? SIPDIALOG_TIMER_SESSION
                         : task->signal == SIP_Ringing_Timeout ? SIPDIALOG_TIMER_RINGING
                                                               : -1;
        // The signal carries the value of the timer that sent it. It counts as live only if that
        // equals the dialog's current nonzero value; an expiry left over from a stopped or
        // restarted timer is passed on without being measured.
        if (kind >= 0 && task->msg && task->msg->len >= sizeof(uint32_t) &&
            *static_cast<const uint32_t*>(fsm_msgData(task->msg)) == d->timerValue[kind] && d->timerValue[kind]) {
            const uint64_t ran = sys_manualClockNow() - g_started[kind];
            if (ran < (kind == SIPDIALOG_TIMER_SESSION ? kShortestSessionMs : kShortestRingingMs)) abort();
        }
        // Slot 0 must be the session timer and slot 1 the ringing timer, since the loop after the
        // job uses the same numbers as indexes into timerValue and the check above indexes
        // g_started by the timer constants.
        before[0] = d->timerValue[SIPDIALOG_TIMER_SESSION];
        before[1] = d->timerValue[SIPDIALOG_TIMER_RINGING];
    }
    fsm_runStateJob(task);
    if (watched) {
        // A nonzero value that differs from the one before the job means the timer was started
        // anew, so its run is measured from now. An unchanged value keeps the earlier start time.
        for (int k = 0; k < 2; ++k)
            if (d->timerValue[k] && d->timerValue[k] != before[k]) g_started[k] = sys_manualClockNow();
    }
}
// Everything but the job comes from the dialog's own descriptor, so construction, destruction and
// state handling are the real ones.
const SPEC_DESC kDialogDesc = {runDialog,
                               SipDialog_specDesc.construct,
                               SipDialog_specDesc.destruct,
                               SipDialog_specDesc.stateNameOfIndex,
                               SipDialog_specDesc.stateIndexOfName,
                               SipDialog_specDesc.currentStateIndex,
                               SipDialog_specDesc.setStateByIndex};

// Job of the three species around the dialog. It sends nothing back; replies to the dialog come
// only from the random steps, which is what lets them arrive late, twice or not at all.
void record(FsmTask* task) {
    std::lock_guard<std::mutex> guard(g_lock);
    const void* body = task->msg ? fsm_msgData(task->msg) : nullptr;
    const uint32_t len = task->msg ? task->msg->len : 0;
    switch (task->signal) {
    case SIPTrans_Res:
        // The length is checked before the cast, so a shorter record is ignored instead of being
        // read past its end.
        if (len >= sizeof(SipTransUserMsg)) {
            const auto* u = static_cast<const SipTransUserMsg*>(body);
            // Provisional answers are not counted: 180 and then 200 for id 3 leaves a count of 1,
            // while 200 and then 486 for the same id reaches 2 and aborts. Negative ids name no
            // request from step() and are skipped.
            if (u->iTransId >= 0 && SipMsg_getStatusCode(&u->Msg) >= 200 && ++g_finals[u->iTransId] > 1) abort();
        }
        break;
    default: break;
    }
}

const SPEC_DESC& kRecDesc = sipfuzz::Recorder<record>::desc;

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmInstCfg kEleven = {-1, nullptr, fsm_spreadEven, 0, 0, SIPDIALOG_COUNT};
// Only the dialog is real; the user agent, transaction layer and stack are recorders, so whatever
// the dialog sends them ends in record().
const FsmSpecCfg kSpecies[] = {
    {SPEC_SipDialog, &kDialogDesc, 1, &kEleven}, {SPEC_SipUa, &kRecDesc, 1, &kOne},
    {SPEC_SipTrLay, &kRecDesc, 1, &kOne},        {SPEC_SipStack, &kRecDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};
constexpr FsmAddr kUa{SPEC_SipUa, 0};
constexpr FsmAddr kStack{SPEC_SipStack, 0};
constexpr FsmAddr kDialog{SPEC_SipDialog, 0};

const char* const kMethods[] = {"INVITE", "ACK",    "BYE",   "CANCEL",  "INFO",   "UPDATE",
                                "REFER",  "NOTIFY", "PRACK", "OPTIONS", "MESSAGE"};
// Chosen around the point where seconds turned into 32-bit milliseconds wrap: 4294967 s is
// 4294967000 ms and still fits, while 4294968 s would wrap to 704 ms and fire far below the floors
// above. The last value does not even fit 32 bits as seconds.
const char* const kSeconds[] = {"0", "1", "90", "1800", "3600", "4294967", "4294968", "4294967295", "99999999999"};
const char* const kRefresher[] = {"", ";refresher=uac", ";refresher=uas", ";refresher=x"};
// The second entry carries an escaped Replaces value, which unescapes to
// "c1@h;to-tag=1;from-tag=2", the same call that request() names in its Replaces header.
const char* const kReferTo[] = {"Refer-To: <sip:carol@192.0.2.30>\r\n",
                                "Refer-To: <sip:carol@192.0.2.30?Replaces=c1%40h%3Bto-tag%3D1%3Bfrom-tag%3D2>\r\n",
                                "Refer-To: <sip:carol@192.0.2.30>;isfocus\r\n", "Refer-To: <>\r\n", ""};
// "b7" is the peer tag in the INVITE of takeCall(); "b8" stands for a peer with another tag, such
// as a second branch answering.
const char* const kTags[] = {"b7", "b8", ""};
const char* const kBodies[] = {"", "v=0\r\n", "SIP/2.0 200 OK\r\n", "SIP/2.0 180 Ringing\r\n"};
const char* const kTypes[] = {"application/sdp", "message/sipfrag", "text/plain", "multipart/alternative;boundary=x"};

// Each of the low six bits adds one header independently: a byte of 3 gives Session-Expires and
// Min-SE only. Values are drawn only for headers that are present, so changing one bit also shifts
// the meaning of the input bytes that follow.
std::string sessionLines(Reader& in) {
    std::string t;
    const uint8_t b = in.byte();
    if (b & 1) t += std::string("Session-Expires: ") + in.pick(kSeconds) + in.pick(kRefresher) + "\r\n";
    if (b & 2) t += std::string("Min-SE: ") + in.pick(kSeconds) + "\r\n";
    if (b & 4) t += std::string("Expires: ") + in.pick(kSeconds) + "\r\n";
    if (b & 8) t += "Supported: timer, 100rel, replaces\r\n";
    if (b & 16) t += "Allow: INVITE, ACK, UPDATE, REFER, INFO\r\n";
    if (b & 32) t += "Record-Route: <sip:p1.example.com;lr>\r\n";
    return t;
}

// Picks the body and, if there is one, appends its Content-Type to the caller's headers. It
// therefore has to run before the caller writes Content-Length and the blank line. Type and text
// are drawn separately, so they often disagree.
std::string body(Reader& in, std::string* headers) {
    const std::string b = in.pick(kBodies);
    if (!b.empty()) *headers += std::string("Content-Type: ") + in.pick(kTypes) + "\r\n";
    return b;
}

// Builds a request as the peer would send it inside the dialog. The method is also handed back,
// because step() needs it to choose the signal for an ACK.
std::string request(Reader& in, std::string* method) {
    *method = in.pick(kMethods);
    // The To tag "a1" and the Call-ID are the ones placeCall() and takeCall() give the dialog, so
    // the request belongs to it whichever way the call began. Only the peer's tag and the CSeq
    // vary.
    std::string t = *method + " sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bK" +
                    std::to_string(in.byte()) + "\r\nFrom: <sip:bob@example.com>;tag=" + in.pick(kTags) +
                    "\r\nTo: <sip:alice@example.com>;tag=a1\r\nCall-ID: seq@192.0.2.20\r\nCSeq: " +
                    std::to_string(in.word() % 100000) + " " + *method + "\r\n";
    if (in.byte() & 1) t += "Contact: <sip:bob@192.0.2.20:5070>\r\n";
    t += sessionLines(in);
    const uint8_t b = in.byte();
    if (b & 1) t += in.pick(kReferTo);
    // The sequence numbers are unrelated to any reliable response the dialog sent, so a PRACK will
    // mostly acknowledge something unknown.
    if (b & 2) t += "RAck: " + std::to_string(in.word()) + " " + std::to_string(in.word()) + " INVITE\r\n";
    if (b & 4) t += "Reason: SIP ;cause=" + std::to_string(in.word() % 1000) + " ;text=\"x\"\r\n";
    if (b & 8) t += "Event: refer\r\nSubscription-State: terminated\r\n";
    if (b & 16) t += "Replaces: c1@h;to-tag=1;from-tag=2\r\n";
    const std::string bd = body(in, &t);
    return t + "Content-Length: " + std::to_string(bd.size()) + "\r\n\r\n" + bd;
}

// Builds a response to a request of the dialog, so the roles are swapped against request(): the
// local tag "a1" is in From and the peer's tag in To.
std::string response(Reader& in) {
    static const int kStatus[] = {100, 180, 183, 200, 202, 301, 302, 305, 380, 401, 403, 407,
                                  408, 415, 421, 422, 481, 486, 488, 491, 500, 503, 600, 606};
    const int status = kStatus[in.byte() % (sizeof kStatus / sizeof kStatus[0])];
    static const char* const kCSeqMethods[] = {"INVITE", "PRACK", "BYE", "CANCEL", "UPDATE", "INFO", "REFER", "NOTIFY"};
    // CSeq numbers stay within 100 to 107, a narrow range that makes repeated and out-of-order
    // numbers frequent. The method is drawn apart from the status and from the request being
    // answered.
    std::string t = "SIP/2.0 " + std::to_string(status) +
                    " R\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKr\r\nFrom: <sip:alice@example.com>;tag=a1\r\n"
                    "To: <sip:bob@example.com>;tag=" +
                    in.pick(kTags) + "\r\nCall-ID: seq@192.0.2.20\r\nCSeq: " + std::to_string(100 + in.byte() % 8) +
                    " " + in.pick(kCSeqMethods) + "\r\n";
    const uint8_t b = in.byte();
    // Eight possible contacts, t0 to t7, let successive responses name the same target again or a
    // new one.
    if (b & 1) t += "Contact: <sip:t" + std::to_string(in.byte() % 8) + "@192.0.2.20:5070>\r\n";
    if (b & 2) t += "Require: 100rel\r\nRSeq: " + std::to_string(in.word()) + "\r\n";
    if (b & 4) t += "Error-Info: <sip:e" + std::to_string(in.byte() % 8) + "@192.0.2.21>\r\n";
    if (b & 8) t += "Require: com.sovrak.sdp.duo.enable\r\n";
    if (b & 16) t += "Allow-Events: dialog, presence, refer\r\n";
    // A 401 or 407 gets its matching challenge header whatever the random bits say, so the dialog
    // has a realm and nonce to work with.
    if (status == 401) t += "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n";
    if (status == 407) t += "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n";
    t += sessionLines(in);
    const std::string bd = body(in, &t);
    return t + "Content-Length: " + std::to_string(bd.size()) + "\r\n\r\n" + bd;
}

// Every message of this test goes to dialog instance 0, the one runDialog() watches; only the
// claimed sender differs.
void post(uint32_t signal, FsmAddr from, MsgBuf* buf) { postTo(signal, kDialog, from, buf); }

// Sends the dialog its configuration as an ordinary signal from the user agent. It has to be
// delivered before the call is set up, because it carries the addresses of the recorder species
// and the server quirks.
void configure(Reader& in) {
    std::unique_ptr<SipConfig> c(new SipConfig{});
    c->stackAddr = SipConfigAddr{int32_t(SPEC_SipStack), 0};
    c->uaAddr = SipConfigAddr{int32_t(SPEC_SipUa), 0};
    c->trLayAddr = SipConfigAddr{int32_t(SPEC_SipTrLay), 0};
    c->profile.ipVersion = SIP_IP_V4;
    c->profile.eDefaultTransport = in.byte() % 3;
    SipServerQuirks_build(&c->serverQuirks, in.byte() % 11);
    const uint8_t f = in.byte();
    // These bits only switch quirks on, on top of the set built for the chosen server; a clear bit
    // leaves the built value alone.
    if (f & 1) c->serverQuirks.words[SIP_QUIRK_DIALOG_5] = 1;
    if (f & 2) c->serverQuirks.words[SIP_QUIRK_DIALOG_19] = 1;
    if (f & 4) c->serverQuirks.words[SIP_QUIRK_NO_TIMER] = 1;
    MsgBuf* buf = sys_getBuf(sys_getGlobData(), kUa, sizeof *c);
    memcpy(fsm_msgData(buf), c.get(), sizeof *c);
    post(SIP_Int_Config_Req, kUa, buf);
}

// Starts an outgoing call the way the stack would, with the identities that request() and
// response() use later. A different tag or Call-ID here would make those messages foreign to the
// dialog.
void placeCall(Reader& in) {
    SipDialogInviteReq* r;
    MsgBuf* buf = newBuf(kStack, &r);
    r->ref = SipCallRef{1, 1, -1};
    SipDialogPayloadPool_init(&r->pool);
    // The pool lives inside the record itself and must be initialised before the first URL is
    // decoded into it.
    StrPool* p = &r->pool.pool;
    SipUrl_decodeFromString(&r->from, "sip:alice@example.com", p, true);
    SipUrl_decodeFromString(&r->to, "sip:bob@example.com", p, true);
    SipUrl_decodeFromString(&r->contact, "sip:alice@192.0.2.10", p, true);
    SipUrl_decodeFromString(&r->requestUri, "sip:bob@192.0.2.20", p, true);
    r->callId = StrPool_addString(p, "seq@192.0.2.20");
    r->fromTag = StrPool_addString(p, "a1");
    r->instance = "";
    SipBody_set(&r->offer, "v=0\r\n", 5, "application/sdp", "");
    // Half the calls are placed as part of a transfer, with a reference from 0 to 11.
    if (in.byte() & 1) {
        r->transferMode = 1;
        r->transferRef = in.byte() % 12;
        // The doubled percent signs are for snprintf; the stored text reads
        // "?Replaces=a%40b%3Bto-tag%3D1". It has no from-tag, unlike the Replaces values elsewhere
        // in this test.
        snprintf(r->referTo, sizeof r->referTo, "sip:carol@192.0.2.30?Replaces=a%%40b%%3Bto-tag%%3D1");
    }
    post(SIPUA_Invite_Req, kStack, buf);
}

// Starts an incoming call. The INVITE has no To tag yet, as the first one of a call does; the tag
// "a1" that later requests carry is passed beside it in localTag.
void takeCall(Reader& in) {
    std::string text =
        "INVITE sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bKi\r\n"
        "From: <sip:bob@example.com>;tag=b7\r\nTo: <sip:alice@example.com>\r\n"
        "Call-ID: seq@192.0.2.20\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@192.0.2.20>\r\n" +
        sessionLines(in) + "Content-Length: 0\r\n\r\n";
    auto m = decode(text);
    // If the random session headers make the INVITE undecodable, nothing is posted and the steps
    // run against a dialog without a call.
    if (!m) return;
    SipDialogRecvInviteReq* r;
    MsgBuf* buf = newBuf(kUa, &r);
    r->ref.cookie = 1000;
    r->secure = in.byte() & 1;
    SipMsg_copy(&r->invite, m.get());
    snprintf(r->localTag, sizeof r->localTag, "a1");
    r->replaced.stackID = -1;
    post(SIPUA_Recv_Invite_Req, kUa, buf);
}

// Posts one random event, or lets time pass. Requests, responses and application signals own two
// of the ten cases each, so they come up about twice as often as the others. nextTrans is shared
// with the caller and lasts for the whole input.
void step(Reader& in, int32_t& nextTrans) {
    switch (in.byte() % 10) {
    case 0:
    case 1: {  // a request from the peer
        std::string method;
        auto m = decode(request(in, &method));
        // Leaves before a buffer is taken; returning after newBuf() without posting would upset
        // the buffer count at the end of the input.
        if (!m) return;
        SipTransUserMsg* u;
        MsgBuf* buf = newBuf(kUa, &u);
        // A fresh id for each request, even if its CSeq or branch repeats, so that g_finals counts
        // the answers of one request and not of several.
        u->iTransId = nextTrans++;
        u->iUserRef = -1;
        u->bSecure = in.byte() & 1;
        SipMsg_copy(&u->Msg, m.get());
        // An ACK has its own signal; all other methods, CANCEL included, arrive as a plain
        // indication.
        post(method == "ACK" ? SIPTrans_200_Ack_Ind : SIPTrans_Ind, kUa, buf);
        return;
    }
    case 2:
    case 3: {  // a response to one of ours
        auto m = decode(response(in));
        if (!m) return;
        SipTransUserMsg* u;
        MsgBuf* buf = newBuf(kUa, &u);
        u->iTransId = int32_t(in.byte());
        const uint8_t c = in.byte();
        // Odd bytes address the call itself and even ones a numbered slot, so 7 gives the call
        // cookie and 14 gives slot 2. Through this path only even slots from 0 to 10 are reached;
        // the rejections below also reach the odd ones.
        u->iUserRef = SipDialog_cookie(0, c & 1 ? SIPDIALOG_COOKIE_CALL : c % 12);
        SipMsg_copy(&u->Msg, m.get());
        // The signal is drawn apart from the status, so a 200 can come as a provisional
        // confirmation and a 180 as a final one.
        static const uint32_t kSignals[] = {SIPTrans_Cnf, SIPTrans_Prov_Cnf, SIPTrans_200_Ok_Ind,
                                            SIPUA_Multiple200_Ind};
        post(kSignals[in.byte() % 4], kUa, buf);
        return;
    }
    case 4: {  // a rejection or a challenge
        if (in.byte() & 1) {
            SipTransRej* r;
            MsgBuf* buf = newBuf(kUa, &r);
            r->iUserRef = SipDialog_cookie(0, in.byte() % 12);
            // Covers -1 to 14.
            r->iException = int32_t(in.byte() % 16) - 1;
            post(SIPTrans_Rej, kUa, buf);
        } else {
            std::string method;
            auto req = decode(request(in, &method));
            auto rsp = decode(response(in));
            // A challenge needs both messages, so both are decoded before the buffer is taken.
            if (!req || !rsp) return;
            SipTransAuthChallenge* c;
            MsgBuf* buf = newBuf(kUa, &c);
            c->iUserRef = SipDialog_cookie(0, in.byte() % 12);
            SipMsg_copy(&c->Request, req.get());
            SipMsg_copy(&c->Response, rsp.get());
            post(SIPTrans_Auth_Challenge, kUa, buf);
        }
        return;
    }
    case 5:
    case 6: {  // the application; every record begins with the call reference
        static const uint32_t kSignals[] = {
            SIPUA_Bye_Req,        SIPUA_Bye_Res,     SIPUA_Alert_Req,  SIPUA_Invite_Res,      SIPUA_Invite_Dny,
            SIPUA_Invite_Cnf_Ack, SIPUA_Update_Req,  SIPUA_Update_Res, SIPUA_Update_Dny,      SIPUA_Update_Cnf_Ack,
            SIPUA_Info_Req,       SIPUA_Info_Res,    SIPUA_Info_Dny,   SIPUA_Refer_Req,       SIPUA_Refer_Res,
            SIPUA_Refer_Dny,      SIPUA_SipFrag_Req, SIP_Notify_Req,   SIPUA_Dialog_Allocated};
        const uint32_t signal = kSignals[in.byte() % (sizeof kSignals / sizeof kSignals[0])];
        SipDialogInviteInd* big;  // large enough for every record
        MsgBuf* buf = newBuf(kStack, &big);
        char* raw = reinterpret_cast<char*>(big);
        // About one time in four the last field is the id of the newest request, otherwise a byte
        // from 0 to 255. Without that bias the application's answers would seldom meet a waiting
        // request. Before the first request the newest id comes out as -1.
        auto* ref = reinterpret_cast<SipCallRef*>(raw);
        *ref = SipCallRef{1, 1, int32_t(in.byte() % 4 == 0 ? nextTrans - 1 : in.byte())};
        // Fills only the fields that need a valid shape, such as pools and URLs. Signals without a
        // case are sent with just the call reference set.
        switch (signal) {
        case SIPUA_Invite_Res:
            SipDialogPayloadPool_init(&reinterpret_cast<SipDialogInviteRes*>(raw)->pool);
            SipUrl_decodeFromString(&reinterpret_cast<SipDialogInviteRes*>(raw)->contact, "sip:alice@192.0.2.10",
                                    &reinterpret_cast<SipDialogInviteRes*>(raw)->pool.pool, true);
            break;
        case SIPUA_Refer_Req:
            SipDialogPayloadPool_init(&reinterpret_cast<SipDialogReferReq*>(raw)->pool);
            SipUrl_decodeFromString(&reinterpret_cast<SipDialogReferReq*>(raw)->referTo, "sip:carol@192.0.2.30",
                                    &reinterpret_cast<SipDialogReferReq*>(raw)->pool.pool, true);
            break;
        case SIPUA_Bye_Req:
            // The cause runs from 0 to 765 in steps of 3, so it covers values below and above the
            // range of SIP status codes.
            SipReason_set(&reinterpret_cast<SipDialogByeReq*>(raw)->reason, 0, int32_t(in.byte()) * 3, "why");
            break;
        case SIPUA_Invite_Dny: {
            auto* d = reinterpret_cast<SipDialogInviteDny*>(raw);
            // 0 and 999 lie outside the SIP status codes; 302 goes with the forward target set
            // below, which is either a SIP URI or a text without a scheme.
            static const int kStatus[] = {0, 302, 415, 486, 999};
            SipReason_set(&d->reason, 7, kStatus[in.byte() % 5], "No");
            snprintf(d->forward, sizeof d->forward, in.byte() & 1 ? "sip:vm@192.0.2.50" : "::bad");
            break;
        }
        // These five signals are filled through the same record type, and half of them go out
        // without a body.
        case SIPUA_Update_Req:
        case SIPUA_Update_Res:
        case SIPUA_Info_Req:
        case SIPUA_Invite_Cnf_Ack:
        case SIPUA_Update_Cnf_Ack: {
            auto* m = reinterpret_cast<SipDialogSecureBodyMsg*>(raw);
            if (in.byte() & 1) SipBody_set(&m->body, "v=0\r\n", 5, "application/sdp", "");
            break;
        }
        case SIPUA_SipFrag_Req: {
            auto* m = reinterpret_cast<SipDialogSipFragReq*>(raw);
            snprintf(m->text, sizeof m->text, "SIP/2.0 100 Trying");
            // The length is drawn without regard to the 18 characters of the text, and the status
            // without regard to the 100 in it, so the three fields usually contradict each other.
            m->length = int32_t(in.word());
            m->status = int32_t(in.byte()) * 3;
            break;
        }
        default: break;
        }
        post(signal, kStack, buf);
        return;
    }
    case 7: {  // another dialog's transfer report
        SipDialogSipFragInd* m;
        // The sender is instance 1 but the target is still instance 0, as if a second dialog
        // reported on a transfer this one takes part in.
        MsgBuf* buf = newBuf(FsmAddr{SPEC_SipDialog, 1}, &m);
        snprintf(m->text, sizeof m->text, "SIP/2.0 200 OK");
        m->length = int32_t(in.word());
        m->status = int32_t(in.byte()) * 3;
        post(SIPUA_SipFrag_Ind, FsmAddr{SPEC_SipDialog, 1}, buf);
        return;
    }
    case 8:  // the user agent's answer to a termination
        post(in.byte() & 1 ? SIPUA_Term_Res : SIPUA_Set_CSeq, kUa, sys_getBuf(sys_getGlobData(), kUa, sizeof(int32_t)));
        return;
    default: {  // time passes: up to a few days
        // 10 and 500 ms are too short for either watched timer, 20 s passes the ringing floor of
        // 11 s, 10 minutes pass the session floor of 41 s, and the last step is three days.
        static const uint64_t kSteps[] = {10, 500, 20000, 32000, 600000, 3600000, 259200000};
        const uint64_t until = sys_manualClockNow() + kSteps[in.byte() % 7];
        // Settling first lets messages already queued arm their timers before the clock moves.
        // Settling after each firing lets the dialog handle it, and perhaps start a new timer,
        // before the next one is due; firing several at once would also blur the run times
        // runDialog() measures.
        fsmtest::settleLoop();
        while (sys_manualClockFireNext(until)) fsmtest::settleLoop();
        return;
    }
    }
}

}  // namespace

// Runs one input from configuration through call setup and random steps to an idle dialog. The
// runtime outlives the input, so everything an input leaves behind has to be cleared or counted
// here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    startRuntime(kSpecies);
    // Taken after the runtime is up and before the first message, so buffers the runtime holds
    // itself are not mistaken for a leak.
    const long buffers = sys_outstandingBufCount();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Old counts must go: a 200 for id 0 left from the previous input would turn the first
        // final answer of this one into a second and abort.
        g_finals.clear();
    }
    Reader in{data, size};
    configure(in);
    // The configuration is fully handled before the call starts, and the call before the first
    // random step.
    fsmtest::settleLoop();
    if (in.byte() & 1)
        placeCall(in);
    else
        takeCall(in);
    fsmtest::settleLoop();
    int32_t nextTrans = 0;
    runSteps(in, 48, [&] { step(in, nextTrans); });
    // What the dialog kept goes back to the pool, its timers stop.
    resetToIdle(kDialog, kUa);
    // The comparison only makes sense after the reset, since a dialog in a call may rightly hold
    // messages. A different count means a path that kept a buffer or gave one back twice.
    if (sys_outstandingBufCount() != buffers) abort();
    return 0;
}
