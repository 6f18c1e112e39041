// The dialog species on the runtime's manual clock with recording species
// in the places of the user agent, the transaction layer and the stack: what
// each of them received, and the requests and responses the tests deliver.
#pragma once
#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FsmResourceCheck.h"
#include "SipMsgText.h"
#include "cfg/applstrt.h"
#include "sip/sipdialog.h"
#include "sip/sipmodule.h"
#include "sip/siptrans.h"
#include "sip/sipuabuild.h"
#include "strbuf.h"

namespace dialogrig {

// Tests post a message to a dialog, let the loop settle, and then compare what the neighbouring
// species were sent. Those neighbours share one state job, record, which decodes an arriving
// message into a Seen and appends it to the shared g_seen under g_lock. DialogRuntime starts and
// stops the runtime around each test and offers the posting, waiting and lookup helpers. The
// string builders produce SIP text that deliver parses and posts, while headerOf, firstLine and
// viaBranch pick values out of the text a record holds.
struct Seen {
    uint32_t signal;
    uint32_t at;
    FsmAddr sender;
    // The defaults stay in place when the signal carries no such field or its payload is too
    // short, so -1 can mean either "not decoded" or a -1 the sender wrote.
    int32_t transId = -1;
    int32_t cookie = -1;
    SipCallRef ref{};
    uint8_t flag = 0;
    int32_t number = 0;
    std::string text;
    std::string raw;   // the whole payload (its pool pointers point into the freed buffer)
    uint64_t now = 0;  // the manual clock when it arrived

    // The pointer leads into raw, so it is valid only while this Seen lives; keep the vector from
    // seen() in a variable before using it. The size check catches a payload that is too short,
    // not a wrong T, so T must be the struct that belongs to the signal.
    template <typename T>
    const T* as() const {
        return raw.size() >= sizeof(T) ? reinterpret_cast<const T*>(raw.data()) : nullptr;
    }
};

inline std::mutex g_lock;
inline std::vector<Seen> g_seen;

// Encodes into a 40000 byte scratch string, then cuts it to the length written; without the cut
// the text would end in zero bytes and comparisons would fail.
inline std::string encode(const SipMsg* m) {
    std::string out(40000, '\0');
    StrBuf sink;
    StrBuf_init(&sink, &out[0], uint32_t(out.size()));
    SipMsg_encode(m, &sink);
    out.resize(StrBuf_length(&sink));
    return out;
}

// Everything a test may want has to be copied or encoded here, while the message buffer is still
// alive. Each case checks the length before casting, so a short payload leaves the defaults
// instead of reading past its end.
inline void record(FsmTask* task) {
    Seen s;
    s.signal = task->signal;
    s.at = task->self.specId;
    s.sender = task->sender;
    const void* body = task->msg ? fsm_msgData(task->msg) : nullptr;
    const uint32_t len = task->msg ? task->msg->len : 0;
    if (body && len) s.raw.assign(static_cast<const char*>(body), len);
    s.now = sys_manualClockNow();
    switch (task->signal) {
    case SIPUA_Trans_Req:
        // The struct keyword is needed because the signal constant has the same name and hides the
        // type.
        if (len >= sizeof(struct SIPUA_Trans_Req)) {
            const auto* r = static_cast<const struct SIPUA_Trans_Req*>(body);
            s.transId = r->transId;
            s.cookie = r->cookie;
            s.flag = r->bKeepRouting;
            s.text = encode(&r->msg);
        }
        break;
    // These five signals share one payload layout, so transId, cookie and text mean the same for
    // each of them.
    case SIPTrans_Res:
    case SIPTrans_Prov_Res:
    case SIPTrans_200_Ok_Req:
    case SIPTrans_200_Ack_Req:
    case SIPTrans_Ind:
        if (len >= sizeof(SipTransUserMsg)) {
            const auto* u = static_cast<const SipTransUserMsg*>(body);
            s.transId = u->iTransId;
            s.cookie = u->iUserRef;
            s.text = encode(&u->Msg);
        }
        break;
    case SIPUA_Term_Ind:
        if (len >= sizeof(SipDialogTermInd)) {
            s.ref = static_cast<const SipDialogTermInd*>(body)->ref;
            s.flag = static_cast<const SipDialogTermInd*>(body)->transferInProgress;
        }
        break;
    case SIPUA_Bye_Ind:
    case SIPUA_Info_Rej:
        if (len >= sizeof(SipDialogReasonMsg)) {
            const auto* m = static_cast<const SipDialogReasonMsg*>(body);
            s.ref = m->ref;
            // For these two signals number is the kind of the reason and text its wording, not an
            // encoded SIP message.
            s.number = m->reason.kind;
            s.text = m->reason.text;
        }
        break;
    case SIPUA_Update_Rej:
        if (len >= sizeof(SipDialogUpdateRej)) s.number = static_cast<const SipDialogUpdateRej*>(body)->kind;
        break;
    default:
        // Other signals are taken to begin with a SipCallRef. For a payload that begins with
        // something else, ref holds unrelated bytes; use as() there.
        if (len >= sizeof(SipCallRef)) s.ref = *static_cast<const SipCallRef*>(body);
        break;
    }
    // Taken after the decoding, so the lock is held just for the append.
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen.push_back(s);
}

struct RecPriv {
    FsmStateJob state;
};
inline const FsmStateRow kRecStates[] = {{0, "Recording", record}};
inline void recConstruct(FsmTask* task) {
    // g_malloc0 aborts when memory runs out, so no null check is needed; recDestruct releases the
    // block with g_free.
    auto* p = static_cast<RecPriv*>(g_malloc0(sizeof(RecPriv)));
    p->state = record;
    task->privData = p;
}
inline void recDestruct(FsmTask* task) { g_free(task->privData); }
// The 1 here and in the three helpers below is the number of rows in kRecStates and has to grow
// with it.
inline const char* recName(int i) { return fsm_stateTableName(kRecStates, 1, i); }
inline int recIndex(const char* n) { return fsm_stateTableIndex(kRecStates, 1, n); }
inline int recCurrent(const void* p) { return fsm_stateTableCurrent(kRecStates, 1, p); }
inline void recSet(void* p, int i) { fsm_stateTableSet(kRecStates, 1, p, i); }
inline const SPEC_DESC kRecDesc = {fsm_runStateJob, recConstruct, recDestruct, recName, recIndex, recCurrent, recSet};

inline const int kProc0[] = {0};
inline const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
inline const FsmInstCfg kEleven = {-1, nullptr, fsm_spreadEven, 0, 0, SIPDIALOG_COUNT};
// The three recorders share one descriptor and one instance layout, so a record tells them apart
// by its species id in Seen::at.
inline const FsmSpecCfg kSpecies[] = {
    {SPEC_SipDialog, &SipDialog_specDesc, 1, &kEleven},
    {SPEC_SipUa, &kRecDesc, 1, &kOne},
    {SPEC_SipTrLay, &kRecDesc, 1, &kOne},
    {SPEC_SipStack, &kRecDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

constexpr FsmAddr kUa{SPEC_SipUa, 0};
constexpr FsmAddr kLayer{SPEC_SipTrLay, 0};
constexpr FsmAddr kStack{SPEC_SipStack, 0};
inline FsmAddr dialog(uint32_t i) { return FsmAddr{SPEC_SipDialog, i}; }

// The helpers are static so that free functions such as placeCall can use them without a fixture
// object.
struct DialogRuntime : ::testing::Test {
    fsmtest::ResourceCheck resources;

    // g_seen outlives a test, so it is emptied first. The manual clock and the species table are
    // set before the runtime starts, and the resource check begins after the start so that startup
    // falls outside the span it measures.
    void SetUp() override {
        clear();
        sys_useManualClock(true);
        fsmcfg_setSpeciesConfig(kSpecies);
        ASSERT_EQ(start_zul_icemodule(), 0);
        resources.begin();
    }
    void TearDown() override {
        // Resets each dialog whatever state the test left it in, and settles before
        // resources.end() so the resets are handled inside the measured span. Anything the
        // recorders receive here is dropped by the next SetUp.
        for (uint32_t i = 0; i < SIPDIALOG_COUNT; ++i) postEmpty(SIP_Reset_To_Idle_Req, dialog(i), kUa);
        settle();
        resources.end();
        stop_zul_icemodule();
        fsmcfg_setSpeciesConfig(nullptr);
        sys_useManualClock(false);
    }

    static void clear() {
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.clear();
    }
    // Returns copies in order of arrival, from all three recorders together; check at when the
    // receiver matters.
    static std::vector<Seen> seen(uint32_t signal) {
        std::lock_guard<std::mutex> guard(g_lock);
        std::vector<Seen> out;
        for (const Seen& s : g_seen)
            if (s.signal == signal) out.push_back(s);
        return out;
    }
    static size_t seenCount() {
        std::lock_guard<std::mutex> guard(g_lock);
        return g_seen.size();
    }
    static void settle() { EXPECT_TRUE(fsmtest::settleLoop()); }
    // Settles first so that messages still queued can arm their timers, then again after each
    // firing, since a timer's job may post messages or arm another timer due by ms.
    static void advanceTo(uint64_t ms) {
        settle();
        while (sys_manualClockFireNext(ms)) settle();
    }

    // The payload is zeroed, so fields a test leaves alone read as 0. The result points into *buf,
    // which the caller hands on with send; size may exceed sizeof(T) but must not be smaller.
    template <typename T>
    static T* build(FsmAddr from, MsgBuf** buf, uint32_t size = sizeof(T)) {
        *buf = sys_getBuf(sys_getGlobData(), from, size);
        memset(fsm_msgData(*buf), 0, size);
        return static_cast<T*>(fsm_msgData(*buf));
    }
    // Takes over buf: it is freed here when the post fails, so callers must not touch it after
    // either outcome.
    static void send(uint32_t signal, FsmAddr to, FsmAddr from, MsgBuf* buf) {
        if (!sys_postMsg(sys_getGlobData(), signal, to.specId, to.instance, from.specId, from.instance, buf)) {
            sys_freeBuf(buf);
            ADD_FAILURE() << "post failed";
        }
    }
    static void postEmpty(uint32_t signal, FsmAddr to, FsmAddr from) {
        send(signal, to, from, sys_getBuf(sys_getGlobData(), from, 0));
    }

    // edit runs after the defaults are filled in and before the post, so it can override any of
    // them. It is a plain function pointer, so a lambda passed here cannot capture.
    static void configure(uint32_t instance, void (*edit)(SipConfig*) = nullptr) {
        MsgBuf* buf;
        SipConfig* c = build<SipConfig>(kUa, &buf);
        c->stackAddr = SipConfigAddr{int32_t(SPEC_SipStack), 0};
        c->uaAddr = SipConfigAddr{int32_t(SPEC_SipUa), 0};
        c->trLayAddr = SipConfigAddr{int32_t(SPEC_SipTrLay), 0};
        c->profile.ipVersion = SIP_IP_V4;
        c->profile.eDefaultTransport = SIP_DT_UDP;
        SipServerQuirks_build(&c->serverQuirks, SIP_SERVER_TYPE_2);
        if (edit) edit(c);
        send(SIP_Int_Config_Req, dialog(instance), kUa, buf);
    }

    // Shows the state at this moment; call settle() first if messages are still queued.
    static std::string state(uint32_t instance) { return fsm_getStateName(dialog(instance)); }

    // A request or response from the layer, as the user agent passes it on.
    static void deliver(uint32_t signal, uint32_t instance, const std::string& text, int32_t cookie = -1,
                        int32_t transId = 4) {
        // On text that does not parse, the assertion leaves only this function: nothing is posted
        // and the calling test runs on.
        auto m = siptext::parse(text);
        ASSERT_TRUE(m) << text;
        MsgBuf* buf;
        SipTransUserMsg* u = build<SipTransUserMsg>(kUa, &buf);
        u->iTransId = transId;
        u->iUserRef = cookie;
        SipMsg_copy(&u->Msg, m.get());
        send(signal, dialog(instance), kUa, buf);
    }

    // Ready -> Invite_Sent -> OK_Wait_Cnf_Ack through the dialog's own signals.
    static void toOkWaitCnfAck(uint32_t instance) {
        // The same signal goes twice because each one moves the dialog a single state further.
        postEmpty(SIPUA_Outgoing_OK, dialog(instance), dialog(instance));
        postEmpty(SIPUA_Outgoing_OK, dialog(instance), dialog(instance));
        settle();
        ASSERT_EQ(state(instance), "OK_Wait_Cnf_Ack");
    }

    static void bye(uint32_t instance, int status, const char* text) {
        MsgBuf* buf;
        SipDialogByeReq* r = build<SipDialogByeReq>(kStack, &buf);
        r->ref = SipCallRef{1, 2, 3};
        SipReason_set(&r->reason, SIP_REASON_GENERAL, status, text);
        send(SIPUA_Bye_Req, dialog(instance), kStack, buf);
    }
};

// Written from the peer's side: its tag b1 is in From and ours, a1, in To; response() has them the
// other way round under the same Call-ID. The number goes into both CSeq and branch, so
// request("BYE", 8) has branch z9hG4bKpeer8, and requests with different numbers belong to
// different transactions.
inline std::string request(const std::string& method, int cseq = 7) {
    return method + " sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bKpeer" +
           std::to_string(cseq) +
           "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>;tag=a1\r\n"
           "Call-ID: dlg-9\r\nCSeq: " +
           std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
}

inline std::string response(int status, const std::string& method, int cseq) {
    return "SIP/2.0 " + std::to_string(status) +
           " X\r\nVia: SIP/2.0/TCP 192.0.2.10;branch=z9hG4bKours\r\nFrom: <sip:alice@example.com>;tag=a1\r\n"
           "To: <sip:bob@example.com>;tag=b1\r\nCall-ID: dlg-9\r\nCSeq: " +
           std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
}

inline std::string headerOf(const std::string& text, const std::string& name) {
    // The leading line break ties the match to the start of a header line, so the first line of
    // the message is not searched. The match is case-sensitive and finds the first such header.
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // The 4 covers the line break before the name and the colon and space after it: for CSeq the
    // value starts 4 + 4 = 8 characters past the match.
    const size_t from = at + name.size() + 4;
    return text.substr(from, text.find("\r\n", from) - from);
}

// ---- calls ----------------------------------------------------------------------------------------

inline const char* kCallId = "call-1@192.0.2.10";

// The INVITE request of an outgoing call, built in place in its buffer as the user agent does.
struct CallOptions {
    const char* requestUri = "sip:bob@192.0.2.20";
    const char* body = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\n";
    int32_t transferMode = 0;
    int32_t transferRef = -1;
    const char* referTo = "";
};

inline void placeCall(uint32_t instance, const CallOptions& o = CallOptions()) {
    MsgBuf* buf;
    auto* r = DialogRuntime::build<SipDialogInviteReq>(kStack, &buf);
    r->ref = SipCallRef{7, 3, -1};
    // Has to come before the decodes and StrPool_addString calls below, which store their text in
    // this pool.
    SipDialogPayloadPool_init(&r->pool);
    StrPool* p = &r->pool.pool;
    SipUrl_decodeFromString(&r->from, "sip:alice@example.com", p, true);
    SipUrl_decodeFromString(&r->to, "sip:bob@example.com", p, true);
    SipUrl_decodeFromString(&r->contact, "sip:alice@192.0.2.10:5060", p, true);
    SipUrl_decodeFromString(&r->requestUri, o.requestUri, p, true);
    SipUrl_init(&r->replyTo);
    SipUrl_init(&r->gruuContact);
    SipUrl_init(&r->referredBy);
    snprintf(r->displayName, sizeof r->displayName, "Alice");
    // The Call-ID and the tag a1 are the ones answer() writes, which is what lets its responses
    // match this call.
    r->callId = StrPool_addString(p, kCallId);
    r->fromTag = StrPool_addString(p, "a1");
    r->instance = "";
    SipBody_set(&r->offer, o.body, int(strlen(o.body)), "application/sdp", "");
    r->transferMode = o.transferMode;
    r->transferRef = o.transferRef;
    snprintf(r->referTo, sizeof r->referTo, "%s", o.referTo);
    DialogRuntime::send(SIPUA_Invite_Req, dialog(instance), kUa, buf);
}

// A response to our INVITE (or another request) with extra header lines and a body.
inline std::string answer(int status, const char* phrase, int cseq, const std::string& extra = "",
                          const std::string& body = "", const char* method = "INVITE") {
    // extra must consist of whole header lines, each with its own line break, because the next
    // header is appended right behind it. The To tag here is b7, unlike the b1 of response().
    std::string t = "SIP/2.0 " + std::to_string(status) + " " + phrase +
                    "\r\nVia: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bKx\r\nFrom: \"Alice\" <sip:alice@example.com>;tag=a1"
                    "\r\nTo: <sip:bob@example.com>;tag=b7\r\nCall-ID: " +
                    std::string(kCallId) + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" + extra;
    if (!body.empty()) t += "Content-Type: application/sdp\r\n";
    // Counted from the body itself, so "v=0" with its line break gives 5 and an empty body gives
    // 0.
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return t;
}

inline std::string firstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

inline std::string viaBranch(const std::string& text) {
    const std::string via = headerOf(text, "Via");
    const size_t at = via.find("branch=");
    // Skips the 7 characters of "branch=" and stops at the next separator. When none follows, the
    // count is huge and substr stops at the end of the text.
    return at == std::string::npos ? "" : via.substr(at + 7, via.find_first_of(";, ", at) - at - 7);
}

}  // namespace dialogrig
