// Input: a selector byte, then text parts split at NUL: event package,
// contact id, body (the body's length field may be told wrong by the
// selector). The sign-out verdict must not depend on bytes after the
// stated length, and a document with entities or a DTD never reaches out.
// With the selector's bit 6 the input is instead a sequence of indications
// for the running species (received NOTIFYs with random packages, states,
// lengths and bodies; subscription results; registration results; reports;
// calls in and out with arbitrary session descriptions and content types,
// their answers, updates, INFO bodies and hang-ups), after which the
// shutdown sequence must leave no buffer or timer behind. Bit 5 turns ICE
// on, so that offers and answers are handed over to it.
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FsmResourceCheck.h"
#include "cfg/applstrt.h"
#include "dnsresolver/dnsresolverfsm.h"
#include "hqfsmpriv.h"
#include "sip/sipdialog.h"
#include "sip/sipmodule.h"
#include "sip/sipreg.h"
#include "sip/sipsession.h"
#include "sip/sipua.h"
#include "turn_prober/turn_prober.h"

namespace {

// Drives the hqfsm code in two ways: direct calls to its text helpers, or a run of the species
// with messages built from the input. In a run the neighbouring species are sinks whose single
// state, this function, ignores what arrives, so runSpecies posts their confirmations and
// indications itself. The callbacks check what the species reports, and buffer and timer counts
// taken before and after show whether the shutdown released everything.
void drop(FsmTask*) {}
struct RecPriv {
    FsmStateJob state;
};
const FsmStateRow kRec[] = {{0, "Sink", drop}};
// The record is allocated here and released by recDestruct; it starts in drop, the single row of
// kRec, so the table functions can find its state.
void recConstruct(FsmTask* task) {
    auto* p = static_cast<RecPriv*>(calloc(1, sizeof(RecPriv)));
    p->state = drop;
    task->privData = p;
}
void recDestruct(FsmTask* task) { free(task->privData); }
const char* recName(int i) { return fsm_stateTableName(kRec, 1, i); }
int recIndex(const char* n) { return fsm_stateTableIndex(kRec, 1, n); }
int recCurrent(const void* p) { return fsm_stateTableCurrent(kRec, 1, p); }
void recSet(void* p, int i) { fsm_stateTableSet(kRec, 1, p, i); }
const SPEC_DESC kSink = {fsm_runStateJob, recConstruct, recDestruct, recName, recIndex, recCurrent, recSet};

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
// Only hqfsm gets its real descriptor. The other five share kSink, each with one instance, and the
// FSM_NO_ID row ends the table.
const FsmSpecCfg kSpecies[] = {
    {SPEC_hqfsm_ID, &hqfsm_specDesc, 1, &kOne}, {SPEC_SipStack, &kSink, 1, &kOne},
    {SPEC_dnsresolver_ID, &kSink, 1, &kOne},    {SPEC_turn_prober, &kSink, 1, &kOne},
    {SPEC_ice_fsm, &kSink, 1, &kOne},           {SPEC_connhandler, &kSink, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

// Every callback's texts must be readable.
void touch(const char* s) {
    // strlen reads up to the terminator, so a stale pointer or an unterminated text shows up under
    // a memory checker. Null is accepted.
    if (s) (void)strlen(s);
}

// A cursor over the rest of the input. Running out is not an error: byte() then yields 0, so a
// message begun near the end is completed with zeros and the step loop stops afterwards.
struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    // Up to cap bytes, not necessarily terminated.
    void bytes(char* out, size_t cap) {
        // The count may equal cap, which leaves no terminator. With cap 64, a byte of 200 gives
        // 200 % 65 = 5 characters. Bytes after the count are left untouched, so callers pass
        // zeroed memory.
        const size_t k = byte() % (cap + 1);
        for (size_t i = 0; i < k; ++i) out[i] = char(byte());
    }
    // A body of up to 300 bytes, its length field sometimes wrong; mostly a
    // session description, sometimes with the "pli" feedback line.
    void body(SipBody* b) {
        static const char* const kTypes[] = {"application/sdp", "application/sdp", "text/plain",
                                             "application/media_control+xml", ""};
        // Bits 0 to 2 choose the text pieces, bit 6 the id and bit 7 the altered length; the type
        // index comes from bits 3 to 7 together. For 0x83 the text has the session description and
        // the feedback line, the type index is 16 % 5 = 1, and the length is changed.
        const uint8_t how = byte();
        std::string text = (how & 1) ? "v=0\r\nm=video 9 RTP/AVP 96\r\n" : "";
        if (how & 2) text += "a=rtcp-fb:* pli\r\n";
        if (how & 4) text += "<media_control><vc_primitive><to_encoder><picture_fast_update/>";
        const size_t k = byte() % 301;
        for (size_t i = 0; i < k; ++i) text += char(byte());
        // Cut before SipBody_set, so that the length handed over stays within SIP_BODY_MAX.
        if (text.size() > SIP_BODY_MAX) text.resize(SIP_BODY_MAX);
        SipBody_set(b, text.c_str(), int(text.size()), kTypes[(how >> 3) % 5], (how & 0x40) ? "b1" : "");
        // A length that disagrees with the text, within what the stack's records can hold.
        if (how & 0x80) b->length = std::clamp(b->length + int32_t(int8_t(byte())), 0, int32_t(SIP_BODY_MAX));
    }
};

// Copies the body into a message buffer, so the caller may free or reuse its own record as soon as
// this returns. If the send is refused the buffer is freed here; otherwise the buffer count
// compared at the end of runSpecies would be off.
void post(uint32_t signal, const void* body, uint32_t size, uint32_t from) {
    MsgBuf* buf = sys_getBuf(sys_getGlobData(), FsmAddr{from, 0}, size);
    // An empty message comes with a null body, which must not be passed to memcpy.
    if (size) memcpy(fsm_msgData(buf), body, size);
    if (!sys_sendFarMsg(signal, SPEC_hqfsm_ID, 0, from, 0, buf)) sys_freeBuf(buf);
}
// Sends the object's bytes as they are, so T has to be a plain record. Pointers inside it are
// copied as addresses, not the texts behind them.
template <typename T>
void post(uint32_t signal, const T& body, uint32_t from = SPEC_SipStack) {
    post(signal, &body, sizeof body, from);
}

// One run: take the counts, configure and register, play up to 32 input steps, shut down, then
// compare the counts. The species configuration outlives the run, so each run has to bring hqfsm
// back to idle for the next one.
void runSpecies(const uint8_t* data, size_t size, bool ice) {
    static bool started = false;
    if (!started) {
        started = true;
        sys_useManualClock(true);
        fsmcfg_setSpeciesConfig(kSpecies);
        if (start_zul_icemodule() != 0) abort();
    }
    // Work left in the queue is finished first; otherwise its buffers would enter the baseline and
    // the comparison at the end would fail.
    fsmtest::settleLoop();
    const long buffers = sys_outstandingBufCount();
    const long timers = sys_armedTimerCount();
    HqfsmCallbacks cb{};
    cb.regstatus_cb = [](uint32_t, int, const char* t) { touch(t); };
    cb.eventind_cb = [](uint32_t, int, const char* a, const char* b, const char* c, int len, const char* body,
                        const char* e) {
        touch(a);
        touch(b);
        touch(c);
        touch(e);
        // The stated length must match the text exactly, even though the indications posted below
        // carry wrong or negative lengths. With a null body only a negative length is refused.
        if (len < 0 || (body && size_t(len) != strlen(body))) abort();
    };
    cb.subscribecnf_cb = [](uint32_t, int, int, const char* t, const char* tr, int, const char* l, const char* r) {
        touch(t);
        touch(tr);
        touch(l);
        touch(r);
    };
    cb.subscriberej_cb = [](uint32_t, int, int, int, const char* t, const char* r, const char* a, const char* d, int) {
        touch(t);
        touch(r);
        touch(a);
        touch(d);
    };
    cb.interface_cb = [](uint32_t, const char* a) { touch(a); };
    cb.incomingcall_cb = [](uint32_t, int, int, int, const HqSession*, const char* remote, int len, const char* sdp) {
        touch(remote);
        if (len < 0 || (sdp && size_t(len) != strlen(sdp))) abort();
    };
    cb.callconnected_cb = [](uint32_t, int, int, int, const char* conf, const char* sdp) {
        touch(conf);
        touch(sdp);
    };
    cb.callended_cb = [](uint32_t, int, int, const char* t) { touch(t); };
    cb.callfailed_cb = [](uint32_t, int, int, const char* t) { touch(t); };
    cb.updateind_cb = [](uint32_t, int, int len, const char* sdp, int) {
        if (len < 0 || (sdp && size_t(len) != strlen(sdp))) abort();
    };
    cb.serverstatus_cb = [](uint32_t, const char* a, int) { touch(a); };
    post(HQFSM_Initialize, cb, SPEC_hqfsm_ID);
    post(HQFSM_Save_Callagent_Instance, HqfsmCallagent{1}, SPEC_hqfsm_ID);
    HqfsmConfig config{};
    // Both addresses return in the registration results of case 3, so a result concerns one of the
    // configured servers.
    g_strlcpy(config.server, "127.0.0.1;127.0.0.2", sizeof config.server);
    g_strlcpy(config.transport, "tcp", sizeof config.transport);
    config.ice = ice ? 1 : 0;
    post(HQFSM_Config_Req, config, SPEC_hqfsm_ID);
    // The SIP sink answers nothing, so its confirmation is posted here in its name.
    post(SIP_Config_Cnf, nullptr, 0, SPEC_SipStack);
    post(HQFSM_Register_Req, HqfsmRegisterReq{"2001", "example.com"}, SPEC_hqfsm_ID);
    HqfsmProvisioningReq prov{};
    g_strlcpy(prov.profile, "p", sizeof prov.profile);
    g_strlcpy(prov.account, "2001", sizeof prov.account);
    // The message carries only this pointer and nothing here frees the copy, so it passes to the
    // receiver.
    prov.server = g_strdup("127.0.0.1");
    prov.requestNumber = 5;
    post(HQFSM_Provisioning_Subscribe_Req, prov, SPEC_hqfsm_ID);
    Reader in{data, size};
    // The step limit bounds the time spent on a long input. Each step takes at least its selector
    // byte, so a short input ends the loop sooner.
    for (int steps = 0; in.n && steps < 32; ++steps) {
        switch (in.byte() % 10) {
        case 0: {
            auto* e = static_cast<HqEventInd*>(g_malloc0(sizeof(HqEventInd)));
            in.bytes(e->event, sizeof e->event);
            in.bytes(e->subscriptionState, sizeof e->subscriptionState);
            in.bytes(e->body, 64);
            // The offset runs from -128 to 127: a text of 10 characters with byte 0xF0 is
            // announced as 10 - 16 = -6.
            e->bodyLength = int32_t(int8_t(in.byte())) + int32_t(strnlen(e->body, sizeof e->body));
            e->cookie = in.byte();
            // The g_free below releases only the record; this text goes along with the message.
            e->extra = (in.byte() & 1) ? g_strdup("extra") : nullptr;
            post(SIP_Event_Ind, e, sizeof *e, SPEC_SipStack);
            g_free(e);
            break;
        }
        case 1: {
            HqSubscribeCnf c{};
            c.cookie = in.byte() % 8;
            in.bytes(c.toUri, sizeof c.toUri);
            // Fills the address with one repeated byte, so its fields need not form a real
            // address.
            memset(&c.local, in.byte(), sizeof c.local);
            post(SIP_Subscribe_Cnf, c);
            break;
        }
        case 2: {
            HqSubscribeRej r{};
            r.cookie = in.byte() % 8;
            r.status = in.byte();
            in.bytes(r.reason, sizeof r.reason);
            in.bytes(r.toUri, sizeof r.toUri);
            post(SIP_Subscribe_Rej, r);
            break;
        }
        case 3: {
            SipRegStatusInd s{};
            NetAddr_initFromString(&s.registrar, (in.byte() & 1) ? "127.0.0.1" : "127.0.0.2", 5060, NET_PROTO_TCP);
            s.status = in.byte() % 7;
            s.cause = in.byte() % 16;
            in.bytes(s.reason, sizeof s.reason);
            post(SIP_Reg_Status_Ind, s);
            break;
        }
        case 4: {
            // All 100 bytes may be filled, so the report can arrive without a terminator.
            char report[100] = {};
            in.bytes(report, sizeof report);
            post(SIP_Registration_Report, report, sizeof report, SPEC_SipStack);
            SipServerStatusInd st{};
            in.bytes(st.server, sizeof st.server);
            post(SIP_Server_Status_Ind, st);
            break;
        }
        case 5:
            // Lets a timer due within the next 30000 run between messages, so timeouts can fall in
            // the middle of a call.
            if (in.byte() & 1) sys_manualClockFireNext(sys_manualClockNow() + 30000);
            break;
        case 6: {  // an incoming call, perhaps replacing another
            auto* i = static_cast<SipSessInviteInd*>(g_malloc0(sizeof(SipSessInviteInd)));
            // Braces evaluate their items from left to right, so the input bytes always go to the
            // same fields and a saved input replays identically. Function arguments would not
            // promise that order.
            i->ref = SipCallRef{0, in.byte() % 4, in.byte()};
            in.bytes(i->from, sizeof i->from);
            in.bytes(i->remoteDesc, sizeof i->remoteDesc);
            const uint8_t flags = in.byte();
            if (flags & 1) in.body(&i->offer);
            i->hasReplaces = (flags & 2) ? 1 : 0;
            // Uses the same range of 0 to 3 as the second item of ref, so it can name a call from
            // an earlier step, or none.
            i->replaced = SipCallRef{0, in.byte() % 4, 0};
            i->peer.kind = (flags & 4) ? 1 : 0;
            i->peer.version = in.byte();
            post(SIP_Invite_Ind, i, sizeof *i, SPEC_SipStack);
            g_free(i);
            break;
        }
        case 7: {  // the application answers a call
            // Ids run from 1 to 4 and are not checked against existing calls, so an alert and an
            // answer may arrive for a call that was never offered.
            const int userID = in.byte() % 4 + 1;
            post(HQFSM_Alert_Req, HqfsmAlertReq{userID, in.byte() % 4}, SPEC_hqfsm_ID);
            auto* r = static_cast<HqfsmInviteRes*>(g_malloc0(sizeof(HqfsmInviteRes)));
            r->userID = userID;
            r->secure = in.byte() & 1;
            in.bytes(r->answer, 200);
            post(HQFSM_Invite_Res, r, sizeof *r, SPEC_hqfsm_ID);
            g_free(r);
            break;
        }
        case 8: {  // a call out and the stack's answer to it
            const int userID = in.byte() % 4 + 1;
            auto* q = static_cast<HqfsmInviteReq*>(g_malloc0(sizeof(HqfsmInviteReq)));
            q->userID = userID;
            in.bytes(q->offer, 200);
            g_strlcpy(q->target, "sip:bob@example.com", sizeof q->target);
            // May equal userID, making a call refer to itself; -1 is sent when no referring call
            // is chosen.
            q->referringUserID = (in.byte() & 1) ? in.byte() % 4 + 1 : -1;
            post(HQFSM_Invite_Req, q, sizeof *q, SPEC_hqfsm_ID);
            g_free(q);
            auto* c = static_cast<SipSessInviteCnf*>(g_malloc0(sizeof(SipSessInviteCnf)));
            // Carries the userID of the request just posted, so the confirmation belongs to that
            // call, while the other two items are arbitrary.
            c->ref = SipCallRef{userID, in.byte() % 4, in.byte()};
            in.body(&c->answer);
            c->peer.kind = in.byte() & 1;
            c->peer.version = in.byte();
            post(SIP_Invite_Cnf, c, sizeof *c, SPEC_SipStack);
            g_free(c);
            break;
        }
        default: {  // within a call: an update, an INFO or the far end's hang-up
            const uint8_t what = in.byte();
            // The first item is 0 to 4: 0 as in the incoming calls of case 6, 1 to 4 as in the
            // outgoing calls of case 8.
            const SipCallRef ref{in.byte() % 5, in.byte() % 4, in.byte()};
            if (what % 3 == 0) {
                auto* u = static_cast<SipSessUpdateInd*>(g_malloc0(sizeof(SipSessUpdateInd)));
                u->ref = ref;
                in.body(&u->offer);
                post(SIP_Update_Ind, u, sizeof *u, SPEC_SipStack);
                g_free(u);
            } else if (what % 3 == 1) {
                auto* m = static_cast<SipDialogBodyMsg*>(g_malloc0(sizeof(SipDialogBodyMsg)));
                m->ref = ref;
                in.body(&m->body);
                post(SIP_Info_Ind, m, sizeof *m, SPEC_SipStack);
                g_free(m);
            } else {
                SipSessByeMsg b{};
                b.ref = ref;
                post(SIP_Bye_Ind, b);
            }
            break;
        }
        }
        // Without settling, the next step's messages queue up behind the ones still waiting, so
        // bursts are covered as well as messages handled one by one.
        if (in.byte() & 1) fsmtest::settleLoop();
    }
    // The idle request goes first, followed by the confirmations that the resolver and SIP sinks
    // do not give themselves.
    post(HQFSM_Set_ToIdle, nullptr, 0, SPEC_hqfsm_ID);
    post(DNSRESOLVER_Force_To_Idle_Cnf, nullptr, 0, SPEC_dnsresolver_ID);
    post(SIP_UnRegister_And_UnSubscribe_Cnf, nullptr, 0, SPEC_SipStack);
    post(SIP_Reset_To_Idle_Cnf, nullptr, 0, SPEC_SipStack);
    // Handles the shutdown messages before the remaining timers are fired. The loop settles after
    // each timer, since its handler may send messages or arm another.
    fsmtest::settleLoop();
    while (sys_manualClockFireNext(sys_manualClockNow() + 60000)) fsmtest::settleLoop();
    fsmtest::settleLoop();
    // Compared with the counts from the start of this run, not with zero, because the species may
    // hold buffers and timers between runs.
    if (sys_outstandingBufCount() != buffers) abort();
    if (sys_armedTimerCount() != timers) abort();
}

}  // namespace

// Bit 6 hands everything after the selector to runSpecies. Otherwise the text is split and passed
// to the helpers directly, with no species running.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    if (sel & 0x40) {
        runSpecies(data + 1, size - 1, (sel & 0x20) != 0);
        return 0;
    }
    // Starts with one part so that back() is valid. A third NUL opens a fourth part and ends the
    // loop; resize then drops it, or adds empty parts when the input had fewer than three.
    std::vector<std::string> parts(1);
    for (size_t i = 1; i < size && parts.size() <= 3; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back() += char(data[i]);
    }
    parts.resize(3);
    const std::string& event = parts[0];
    const std::string& contact = parts[1];
    const std::string& body = parts[2];
    int32_t length = int32_t(body.size());
    // Bits 1 to 3 add 0 to 7. With selector 0x07 a body of 10 bytes is announced as 13, beyond its
    // terminator; with 0x87 it becomes -13.
    if (sel & 1) length += (sel >> 1) & 7;
    if (sel & 0x80) length = -length;
    hq_isSignOut(event.c_str(), body.c_str(), length, contact.c_str());

    std::string out;
    if (hq_escapeLocalUri(body.c_str(), &out)) {
        const size_t at = out.find('@');
        // The index of '@' equals the number of characters before it, so 254 passes and 255 traps.
        if (at != std::string::npos && at > 254) __builtin_trap();  // the escaped user stays within 254
    }
    hq_provisioningUrl(event.c_str(), contact.c_str());
    return 0;
}
