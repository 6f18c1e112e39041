// hqfsm's calls: the call table (session_map with one HqSession per call),
// the application's call requests turned into the stack's SIP_... call
// requests, and the stack's call indications reported through the callbacks.
// Runs on the state-machine thread, inside hqfsm's handlers.
#include <glib.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "hqfsmpriv.h"
#include "icefsm/icefsm.h"
#include "sip/sipmodule.h"
#include "sip/sipsession.h"
#include "sip/sipstack.h"

namespace {

// Marks every SDP body sent from here and is the one type inviteInd takes for an offer; an INVITE
// whose body carries another type is refused with 415.
constexpr const char* kSdpType = "application/sdp";
constexpr const char* kFurType = "application/media_control+xml";
// Sent whole by infoReq. infoInd doesn't parse XML but searches a received body for the element
// name picture_fast_update, so a peer's document may differ in layout and still count.
constexpr const char* kFurDocument =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><media_control><vc_primitive><to_encoder><picture_fast_update>"
    "</picture_fast_update></to_encoder></vc_primitive></media_control>\r\n";
// Least gap between two picture requests on a call: infoReq refuses another until the timer of
// this length has run out.
constexpr uint32_t kFurPacingMs = 1000;

// SipReason kinds of the application's requests.
constexpr int kReasonRefuse = 7;
constexpr int kReasonHangUp = 8;
// Used only in the indication fakeDisc makes up; byeInd hands on the status and text of a reason,
// not its kind.
constexpr int kReasonLocalDisconnect = 6;

// An empty slot is skipped, and its arguments are then not evaluated, so none may have a needed
// side effect. The do/while makes the call one statement, which lets it stand in an unbraced
// if/else as in iceRemoteCont. The ## drops the comma when there are no further arguments, as with
// exception_cb.
#define HQ_CB(d, slot, ...)                                                         \
    do {                                                                            \
        if ((d)->callbacks.slot) (d)->callbacks.slot((d)->userData, ##__VA_ARGS__); \
    } while (0)

// Views the current message as a T without copying it. Returns null when there is no message or it
// is shorter than T; a longer one passes. Handlers return at once on null, so a short message
// changes nothing, yet its signal still counts as handled.
template <typename T>
const T* payload(FsmTask* task) {
    if (!task->msg || task->msg->len < sizeof(T)) return nullptr;
    return static_cast<const T*>(fsm_msgData(task->msg));
}

// A zeroed request record of the stack, sent (and freed) by send().
template <typename T>
T* newRecord() {
    // g_malloc0 ends the process when memory runs out, so callers don't test for null. The zeroing
    // matters: fields a handler leaves unset, such as an absent body, reach the stack as zero or
    // empty.
    return static_cast<T*>(g_malloc0(sizeof(T)));
}

// Copies the record into a message buffer for the stack and frees the record on every path, so the
// caller must not touch it afterwards. The buffer is handed over only if fsm_sendMsg succeeds;
// otherwise it is returned here. False means that no buffer was to be had or the send failed.
template <typename T>
bool send(FsmTask* task, HqfsmData* d, uint32_t signal, T* record) {
    bool sent = false;
    if (MsgBuf* buf = fsm_getBuf(task, sizeof(T))) {
        memcpy(fsm_msgData(buf), record, sizeof(T));
        sent = fsm_sendMsg(task, signal, d->stackAddr.specId, d->stackAddr.instance, buf);
        if (!sent) fsm_returnMsgBuf(task, buf);
    }
    g_free(record);
    return sent;
}

// A request to hqfsm itself, handled after the current message.
template <typename T>
void postToSelf(FsmTask* task, uint32_t signal, const T& body) {
    // Sender and receiver are both this task, so the request goes through the queue and the
    // running handler finishes with its entry before another handler may free it. The body is
    // copied, so callers can pass a local. Without global data or a buffer the request is dropped.
    GlobData* glob = sys_getGlobData();
    MsgBuf* buf = glob ? sys_getBuf(glob, task->self, sizeof(T)) : nullptr;
    if (!buf) return;
    memcpy(fsm_msgData(buf), &body, sizeof(T));
    if (!sys_sendFarMsg(signal, task->self.specId, task->self.instance, task->self.specId, task->self.instance, buf))
        sys_freeBuf(buf);
}

// Reads a fixed-size char array that may be full and lack its zero byte: strnlen stops at cap,
// where a plain string constructor would run on past the end.
std::string field(const char* p, size_t cap) { return std::string(p, strnlen(p, cap)); }

// Turns the table's "not found" (a negative index) into null. The result points into the table
// itself, so it must not be used once freeEntry has run on that call.
SessionMapEntry* entryAt(HqfsmData* d, int index) { return index < 0 ? nullptr : &d->calls->entries[index]; }
// Calls are found by either of two numbers. An outgoing call starts with the application's userID
// and stackID -1; an incoming one starts with a stackID and userID 0 until alertReq gives it the
// application's number. Which lookup a handler uses depends on which number is known by then.
SessionMapEntry* byUser(HqfsmData* d, int32_t userID) {
    return entryAt(d, session_map_findByUserID(d->calls, userID));
}
SessionMapEntry* byStack(HqfsmData* d, int32_t stackID) {
    return entryAt(d, session_map_findByStackID(d->calls, stackID));
}
// The cast holds because the table makes its call records through newSession, as set up in
// hq_newCallTable.
HqSession* sessionOf(SessionMapEntry* e) { return static_cast<HqSession*>(e->call); }
// Copies the three ids as they stand now, so any adoption of an id or new cookie must come before
// this call, or the stack gets the old values.
SipCallRef refOf(const SessionMapEntry* e) { return SipCallRef{e->userID, e->stackID, e->cookie}; }
void freeEntry(HqfsmData* d, const SessionMapEntry* e) { session_map_free(d->calls, e->userID, e->stackID); }

// Older server generations answer no floor query.
bool olderServer(const SipPeerInfo& peer, bool answer) {
    // The answer flag widens the test for one version. With kind 1, version 768 gives true for an
    // answer (inviteCnf) and false for an offer (inviteInd), while version 69 gives true in both.
    // A peer of any other kind gives false whatever its version.
    if (peer.kind != 1) return false;
    return peer.version == 66 || peer.version == 69 || peer.version == 72 || (answer && peer.version == 768);
}
void checkOlderServer(HqfsmData* d, HqSession* s, const SipPeerInfo& peer, bool answer, const char* handler) {
    // Must run before the callbacks of inviteInd and inviteCnf, since they pass floorQueryAllowed
    // on to the application. The flag is only ever cleared here, so a later peer description that
    // doesn't match leaves it cleared.
    if (!olderServer(peer, answer)) return;
    fsm_log(d->log, FSM_LOG_INFO, "%s: call goes through an older Halvar server, floor query dropped", handler);
    s->floorQueryAllowed = 0;
}

// Stores the peer's SDP and works out rtcpPli from the same text, so the two change together.
// infoInd relies on that flag to choose its answer. A negative length is treated as 0 for the
// test.
void keepRemoteSdp(HqSession* s, const SipBody& body) {
    SipBody_copy(&s->remoteSdp, &body);
    s->rtcpPli = hq_offersRtcpPli(body.text, size_t(body.length > 0 ? body.length : 0)) ? 1 : 0;
}

// The usable length: the stated length or the distance to the first zero byte, whichever is
// smaller. A body "v=0" with a stated length of 10 gives 3, and a negative length gives 0, so
// callers can build a string from text and this count.
int bodyLength(const SipBody& b) { return b.length > 0 ? int(strnlen(b.text, size_t(b.length))) : 0; }

// ---- requests of the application ----------------------------------------------------------

void inviteReq(FsmTask* task, HqfsmData* d) {
    // Starts an outgoing call: takes a table entry, begins ICE if enabled, checks the target, then
    // sends SIP_Invite_Req. The INVITE leaves in this same pass with the application's own offer;
    // unlike updateReq, it doesn't wait for an answer from ICE.
    const char* handler = "hqfsm_Common_doHQFSMInviteReq";
    const auto* q = payload<HqfsmInviteReq>(task);
    if (!q) return;
    const int32_t userID = q->userID;
    // Only the userID is known yet. provInd or inviteCnf adopts the stackID later, and inviteCnf
    // also stores the cookie.
    const int index = session_map_take(d->calls, userID, -1, -1);
    if (index < 0) {
        HQ_CB(d, callfailed_cb, userID, 480, "too many ongoing calls");
        return;
    }
    SessionMapEntry* e = entryAt(d, index);
    const std::string offer = field(q->offer, sizeof q->offer);
    // Running out of ICE sessions does not fail the call; it goes on with the plain offer. The
    // local SDP is set only if the allocation went through. The last argument tells an offer
    // (true) from the answer that inviteRes hands over (false).
    if (d->iceEnabled) {
        if (HqIceSession* ice = hq_takeIceSession(d)) {
            ice->userID = userID;
            if (hq_iceAllocate(task, d, ice)) hq_iceSetLocalSdp(task, ice, userID, offer, true);
        } else {
            fsm_log(d->log, FSM_LOG_INFO, "%s: no free ICE session, call %d goes on without ICE", handler, int(userID));
        }
    }
    const std::string uri = hq_createValidSipUri(field(q->target, sizeof q->target), d->provisioningDomain,
                                                 field(q->defaultDomain, sizeof q->defaultDomain));
    // ICE has already been started by now, so this exit has to release the ICE session as well as
    // the entry. The entry goes last because its stackID is still read in the line before.
    if (uri.empty()) {
        HQ_CB(d, callfailed_cb, userID, 400, "invalid URI");
        hq_freeIceSessionIfItExists(task, d, userID, e->stackID);
        freeEntry(d, e);
        return;
    }
    HqSession* s = sessionOf(e);
    g_strlcpy(s->remoteUri, uri.c_str(), sizeof s->remoteUri);
    s->secure = q->secure ? 1 : 0;

    auto* r = newRecord<SipSessInviteReq>();
    r->ref = SipCallRef{userID, -1, -1};
    g_strlcpy(r->localUri, hq_localIdentity(d).c_str(), sizeof r->localUri);
    g_strlcpy(r->targetUri, uri.c_str(), sizeof r->targetUri);
    g_strlcpy(r->displayName, field(q->displayName, sizeof q->displayName).c_str(), sizeof r->displayName);
    r->secure = s->secure;
    SipBody_set(&r->offer, offer.c_str(), int(offer.size()), kSdpType, "");
    fsm_log(d->log, FSM_LOG_DEBUG, "%s: Outgoing to %s, encryption=%d", handler, uri.c_str(), int(s->secure));
    // A negative referringUserID means an ordinary call. Otherwise the INVITE carries what
    // referInd stored in the referring call: subscription, referrer and extra headers. If that
    // call has gone meanwhile, the INVITE is sent without the transfer fields.
    if (q->referringUserID >= 0) {
        if (SessionMapEntry* old = byUser(d, q->referringUserID)) {
            const HqSession* os = sessionOf(old);
            fsm_log(d->log, FSM_LOG_DEBUG, "%s: Call has been referred to %s", handler, uri.c_str());
            r->transfer = 1;
            r->referCall = refOf(old);
            r->referSubscription = os->referSubscription;
            g_strlcpy(r->referredBy, os->referredBy, sizeof r->referredBy);
            g_strlcpy(r->referToHeaders, os->referToHeaders, sizeof r->referToHeaders);
        }
    }
    send(task, d, SIP_Invite_Req, r);
}

// The application names an incoming call here for the first time: it passes the stackID it got
// from incomingcall_cb along with the userID it has chosen. From then on the other requests can
// find the call by userID.
void alertReq(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<HqfsmAlertReq>(task);
    if (!q) return;
    SessionMapEntry* e = byStack(d, q->stackID);
    if (!e) {
        fsm_log(d->log, FSM_LOG_DEBUG, "%s: Session does not exist", "hqfsm_Common_doHQFSMAlertReq");
        return;
    }
    // Comes before refOf so that SIP_Alert_Req already carries the new userID.
    session_map_adoptUserID(d->calls, q->stackID, q->userID);
    auto* r = newRecord<SipSessSecureMsg>();
    r->ref = refOf(e);
    r->secure = sessionOf(e)->secure;
    send(task, d, SIP_Alert_Req, r);
    if (!d->iceEnabled) return;
    // The ICE session of an incoming call was filed under its stackID by inviteInd. Without the
    // userID set here, hq_iceByUser in inviteRes and later handlers would not find it.
    if (HqIceSession* ice = hq_iceByStack(d, q->stackID))
        ice->userID = q->userID;
    else
        fsm_log(d->log, FSM_LOG_DEBUG, "%s: call %d has no ICE session", "hqfsm_Common_doHQFSMAlertReq",
                int(q->userID));
}

void inviteRes(FsmTask* task, HqfsmData* d) {
    const char* handler = "hqfsm_Common_doHQFSMInviteRes";
    const auto* q = payload<HqfsmInviteRes>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->userID);
    if (!e) {
        fsm_log(d->log, FSM_LOG_WARNING, "%s: Session does not exist", handler);
        return;
    }
    HqSession* s = sessionOf(e);
    // The application's choice on answering replaces the setting taken from the INVITE, and later
    // messages of this call copy it from the session.
    s->secure = q->secure ? 1 : 0;
    auto* r = newRecord<SipSessInviteRes>();
    r->ref = refOf(e);
    g_strlcpy(r->localUri, hq_localIdentity(d).c_str(), sizeof r->localUri);
    r->secure = s->secure;
    const std::string answer = field(q->answer, sizeof q->answer);
    SipBody_set(&r->answer, answer.c_str(), int(answer.size()), kSdpType, "");
    send(task, d, SIP_Invite_Res, r);
    if (d->iceEnabled) {
        if (const HqIceSession* ice = hq_iceByUser(d, q->userID))
            hq_iceSetLocalSdp(task, ice, q->userID, answer, false);
    }
    // The answered call takes the place of an older one. The application first hears that the old
    // call ended, then a BYE request is queued to this task, so byeReq runs after this handler and
    // byeCnf later frees the entry. The old call is looked up again because it may have ended
    // since the INVITE came in.
    if (s->replaces) {
        if (byUser(d, s->replacedUserID)) {
            HQ_CB(d, callended_cb, s->replacedUserID, 0, "transferred");
            HqfsmCallEndReq bye{};
            bye.userID = s->replacedUserID;
            bye.status = 200;
            g_strlcpy(bye.reason, "Call has been Transferred", sizeof bye.reason);
            postToSelf(task, HQFSM_Bye_Req, bye);
            fsm_log(d->log, FSM_LOG_DEBUG, "%s. new conference %d is replacing old conference %d", handler,
                    int(q->userID), int(s->replacedUserID));
        }
    }
}

// Refuses an incoming call, either for the application or for inviteInd, which queues this request
// with userID 0 when it can't take the offer's type. The entry is freed at once, whereas byeReq
// leaves that to the confirmation. The reference is copied into the record first, so freeing the
// entry doesn't affect it.
void inviteDny(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<HqfsmCallEndReq>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->userID);
    if (!e) {
        fsm_log(d->log, FSM_LOG_DEBUG, "%s: Session does not exist", "hqfsm_Common_doHQFSMInviteDny");
        return;
    }
    auto* r = newRecord<SipSessInviteDny>();
    r->ref = refOf(e);
    r->secure = sessionOf(e)->secure;
    SipReason_set(&r->reason, kReasonRefuse, q->status, field(q->reason, sizeof q->reason).c_str());
    send(task, d, SIP_Invite_Dny, r);
    hq_freeIceSessionIfItExists(task, d, e->userID, e->stackID);
    freeEntry(d, e);
}

// Sends the BYE and releases ICE, but keeps the table entry: byeCnf still needs it to match the
// stack's SIP_Bye_Cnf to the call and frees it then.
void byeReq(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<HqfsmCallEndReq>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->userID);
    if (!e) return;
    fsm_log(d->log, FSM_LOG_DEBUG, "%s: Outgoing Disconnect, userId:%d, stackId:%d", "hqfsm_Common_doHQFSMByeReq",
            int(e->userID), int(e->stackID));
    auto* r = newRecord<SipSessByeMsg>();
    r->ref = refOf(e);
    r->secure = sessionOf(e)->secure;
    SipReason_set(&r->reason, kReasonHangUp, q->status, field(q->reason, sizeof q->reason).c_str());
    send(task, d, SIP_Bye_Req, r);
    hq_freeIceSessionIfItExists(task, d, e->userID, e->stackID);
}

// Ends a call locally by queuing a SIP_Bye_Ind that looks as if the stack had sent it. byeInd then
// does the whole clean-up: callended_cb with status 481, ICE release, SIP_Bye_Res and freeing the
// entry. It searches by stackID, which is why the full reference is filled in.
void fakeDisc(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<HqfsmFakeDiscInd>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->userID);
    if (!e) return;
    SipSessByeMsg ind{};
    ind.ref = refOf(e);
    ind.secure = sessionOf(e)->secure;
    SipReason_set(&ind.reason, kReasonLocalDisconnect, 481, field(q->reason, sizeof q->reason).c_str());
    postToSelf(task, SIP_Bye_Ind, ind);
}

void updateReq(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<HqfsmUpdateReq>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->userID);
    if (!e) return;
    HqSession* s = sessionOf(e);
    const std::string sdp = field(q->sdp, sizeof q->sdp);
    if (d->iceEnabled) {
        // ICE may change the candidates first; SIP_Update_Req follows its answer.
        if (const HqIceSession* ice = hq_iceByUser(d, e->userID)) {
            // Hands the SDP to ICE together with the restart flag that iceCompleted may have set,
            // then clears the flag so that one conclusion marks one update only. The handler stops
            // here; iceLocalCont sends the request when ICE_Update_Req_Cont arrives.
            hq_iceUpdate(task, ice, ICE_Update_Req, e->userID, sdp, s->iceRestart);
            s->iceRestart = 0;
            return;
        }
    }
    fsm_log(d->log, FSM_LOG_DEBUG, "%s: Sending outgoing update with userid=%d and stackid=%d",
            "hqfsm_Common_doHQFSMUpdateReq", int(e->userID), int(e->stackID));
    auto* r = newRecord<SipSessUpdateReq>();
    r->ref = refOf(e);
    r->secure = s->secure;
    // An empty SDP leaves the zeroed body in place, so the update goes out without an offer.
    if (!sdp.empty()) SipBody_set(&r->offer, sdp.c_str(), int(sdp.size()), kSdpType, "");
    s->iceRestart = 0;
    send(task, d, SIP_Update_Req, r);
}

// Our answer to the peer's UPDATE, with the session's security.
void sendUpdateRes(FsmTask* task, HqfsmData* d, SessionMapEntry* e, const std::string& sdp) {
    // Shared by updateRes, when the call has no ICE session, and by iceLocalCont, when ICE has
    // returned the SDP.
    auto* r = newRecord<SipSessSecureBodyMsg>();
    r->ref = refOf(e);
    r->secure = sessionOf(e)->secure;
    SipBody_set(&r->body, sdp.c_str(), int(sdp.size()), kSdpType, "");
    send(task, d, SIP_Update_Res, r);
}

void updateRes(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<HqfsmUpdateReq>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->userID);
    if (!e) return;
    const std::string sdp = field(q->sdp, sizeof q->sdp);
    // With an ICE session the answer takes a detour: ICE gets the SDP first, and SIP_Update_Res is
    // sent only after ICE_Update_Res_Cont.
    if (const HqIceSession* ice = hq_iceByUser(d, e->userID)) {
        hq_iceUpdate(task, ice, ICE_Update_Res, e->userID, sdp, 0);
        return;
    }
    sendUpdateRes(task, d, e, sdp);
}

// The two signals differ in record type: the acknowledgement uses the one with a body, left empty
// here, while the refusal uses the one without. Each signal must keep its own type, as send()
// takes the message size from it.
void updateAckOrDny(FsmTask* task, HqfsmData* d, uint32_t signal) {
    const auto* q = payload<HqfsmCallRef>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->userID);
    if (!e) return;
    if (signal == SIP_Update_Cnf_Ack) {
        auto* r = newRecord<SipSessSecureBodyMsg>();
        r->ref = refOf(e);
        r->secure = sessionOf(e)->secure;
        send(task, d, signal, r);
        return;
    }
    auto* r = newRecord<SipSessSecureMsg>();
    r->ref = refOf(e);
    r->secure = sessionOf(e)->secure;
    send(task, d, signal, r);
}

void infoReq(FsmTask* task, HqfsmData* d) {
    const char* handler = "hqfsm_Common_doHQFSMInfoReq";
    const auto* q = payload<HqfsmCallRef>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->userID);
    if (!e) return;
    HqSession* s = sessionOf(e);
    // Set when a request is sent and cleared only by furPacingTimeout. The peer's answer doesn't
    // clear it, as infoResult merely logs, so a quick confirmation does not allow an earlier
    // repeat.
    if (s->furInFlight) {
        fsm_log(d->log, FSM_LOG_DEBUG, "%s, rejected due to FUR already in flight", handler);
        return;
    }
    auto* r = newRecord<SipSessSecureBodyMsg>();
    r->ref = refOf(e);
    r->secure = s->secure;
    SipBody_set(&r->body, kFurDocument, int(strlen(kFurDocument)), kFurType, "");
    fsm_log(d->log, FSM_LOG_DEBUG, "%s: Sending a FUR (length=%d)(type=%s) content:'%s'", handler,
            int(strlen(kFurDocument)), kFurType, kFurDocument);
    send(task, d, SIP_Info_Req, r);
    s->furInFlight = 1;
    // The userID travels as the timer's value and comes back as the payload of
    // HQFSM_Fur_Pacing_Timeout, which is how the timeout finds its call.
    d->furTimer = fsm_startTimer(task, kFurPacingMs, HQFSM_Fur_Pacing_Timeout, uint32_t(q->userID));
}

void furPacingTimeout(FsmTask* task, HqfsmData* d) {
    const auto* v = payload<uint32_t>(task);
    if (!v) return;
    d->furTimer = 0;
    // The call may have ended while the timer ran; then there is no flag left to clear.
    if (SessionMapEntry* e = byUser(d, int32_t(*v))) sessionOf(e)->furInFlight = 0;
}

// ---- indications of the stack -------------------------------------------------------------

void inviteInd(FsmTask* task, HqfsmData* d) {
    // Takes a new incoming call into the table, stores what the INVITE says of the peer, and
    // reports it through incomingcall_cb. The application answers with an alert request that gives
    // the call its userID, and later with an invite response or denial.
    const char* handler = "hqfsm_Ready_doSIPInviteInd";
    const auto* q = payload<SipSessInviteInd>(task);
    if (!q) return;
    // Filed under userID 0 because the application hasn't chosen a number yet; the stackID and
    // cookie come from the stack. A negative index means that no entry was taken.
    const int index = session_map_take(d->calls, 0, q->ref.stackID, q->ref.cookie);
    if (index < 0) {
        fsm_log(d->log, FSM_LOG_DEBUG, "%s: session already exists (%d/%d)", handler, int(q->ref.userID),
                int(q->ref.stackID));
        return;
    }
    SessionMapEntry* e = entryAt(d, index);
    HqSession* s = sessionOf(e);
    s->secure = q->secure ? 1 : 0;
    // The remote identity: the first of these that says anything.
    for (const char* who : {q->pAssertedIdentity, q->replyTo, q->from}) {
        // The loop sees only pointers, so the array size has to be given by the constant. Texts
        // under 4 characters are passed over: with an empty first field and a 2-character second
        // one, the third is used. If none is long enough, remoteUri stays empty from the zeroed
        // session.
        const std::string w = field(who, SIPSESSION_URI_TEXT);
        if (w.size() >= 4) {
            g_strlcpy(s->remoteUri, w.c_str(), sizeof s->remoteUri);
            break;
        }
    }
    const int offerLength = bodyLength(q->offer);
    if (offerLength > 0) {
        if (strcmp(q->offer.contentType, kSdpType) != 0 || q->offer.boundary[0]) {
            fsm_log(d->log, FSM_LOG_INFO, "%s: offer of type '%s' refused", handler,
                    field(q->offer.contentType, sizeof q->offer.contentType).c_str());
            // The userID 0 is the one this entry was just filed under, so inviteDny finds it,
            // sends the refusal and frees it. The application never hears of the call, because the
            // handler returns before incomingcall_cb.
            HqfsmCallEndReq dny{};
            dny.userID = 0;
            dny.status = 415;
            g_strlcpy(dny.reason, "Unsupported Content-Type", sizeof dny.reason);
            postToSelf(task, HQFSM_Invite_Dny, dny);
            return;
        }
        keepRemoteSdp(s, q->offer);
    } else {
        // No SDP came with the INVITE, so the peer's SDP is expected with the acknowledgement;
        // inviteResAck reads this flag to know that it must store that body.
        s->lateOffer = 1;
    }
    checkOlderServer(d, s, q->peer, false, handler);
    if (q->hasReplaces) {
        // Keeps the old call's userID and not a pointer, since that call may be freed before this
        // one is answered. inviteRes looks the number up again.
        if (SessionMapEntry* old = byStack(d, q->replaced.stackID)) {
            s->replaces = 1;
            s->replacedUserID = old->userID;
        }
    }
    const std::string remote = field(q->remoteDesc, sizeof q->remoteDesc);
    const std::string offer(q->offer.text, size_t(offerLength));
    // The call is reported by stackID, the only number it has so far. The session pointer is the
    // table's own record and dies with the entry; the two strings are locals that last only for
    // the callback. Without an offer the length is 0 and the text null.
    HQ_CB(d, incomingcall_cb, q->ref.stackID, q->peer.focus ? 1 : 0, s->floorQueryAllowed, s, remote.c_str(),
          offerLength, offerLength > 0 ? offer.c_str() : nullptr);
    if (!d->iceEnabled) return;
    HqIceSession* ice = hq_takeIceSession(d);
    if (!ice) {
        fsm_log(d->log, FSM_LOG_INFO, "%s: no free ICE session, call goes on without ICE", handler);
        return;
    }
    // Filed by stackID for now; alertReq adds the userID. The remote SDP is passed on only if the
    // allocation succeeded.
    ice->stackID = q->ref.stackID;
    if (hq_iceAllocate(task, d, ice)) hq_sendSetRemoteSdp(task, ice, offer);
}

void inviteCnf(FsmTask* task, HqfsmData* d) {
    const char* handler = "hqfsm_Ready_doSIPInviteCnf";
    const auto* q = payload<SipSessInviteCnf>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->ref.userID);
    if (!e) {
        fsm_log(d->log, FSM_LOG_WARNING, "%s,could not find session", handler);
        return;
    }
    // The stackID and the new cookie must be in the entry before refOf builds the acknowledgement
    // below, which would otherwise name the call by its old ids.
    session_map_adoptStackID(d->calls, q->ref.userID, q->ref.stackID);
    e->cookie = q->ref.cookie;
    HqSession* s = sessionOf(e);
    keepRemoteSdp(s, q->answer);
    auto* ack = newRecord<SipSessBodyMsg>();
    ack->ref = refOf(e);
    send(task, d, SIP_Invite_Cnf_Ack, ack);
    const std::string conference = field(q->requestUri, sizeof q->requestUri);
    if (q->peer.focus && !conference.empty())
        fsm_log(d->log, FSM_LOG_DEBUG, "%s: conference has been transferred to a MCU: %s", handler,
                conference.c_str());
    const std::string answer(q->answer.text, size_t(bodyLength(q->answer)));
    if (d->iceEnabled) {
        // ICE gets the peer's answer before it is started, as the checks need the remote
        // candidates that this SDP carries.
        if (const HqIceSession* ice = hq_iceByUser(d, e->userID)) {
            hq_sendSetRemoteSdp(task, ice, answer);
            hq_iceStart(task, d, ice);
        }
    }
    checkOlderServer(d, s, q->peer, true, handler);
    HQ_CB(d, callconnected_cb, e->userID, q->peer.focus ? 1 : 0, s->floorQueryAllowed, conference.c_str(),
          answer.c_str());
}

// Reports the failure from the message's own ids, so the application hears of it even if the entry
// has gone. The callback comes before the clean-up, and the entry is freed only if it is still
// there.
void inviteRej(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<SipSessInviteRej>(task);
    if (!q) return;
    const std::string text = field(q->reason.text, sizeof q->reason.text);
    HQ_CB(d, callfailed_cb, q->ref.userID, q->reason.status, text.c_str());
    hq_freeIceSessionIfItExists(task, d, q->ref.userID, q->ref.stackID);
    if (SessionMapEntry* e = byUser(d, q->ref.userID)) freeEntry(d, e);
}

void inviteResAck(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<SipSessInviteResAck>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->ref.userID);
    if (!e) return;
    HqSession* s = sessionOf(e);
    const int length = bodyLength(q->body);
    // Only after an INVITE without an offer does this body hold the peer's first SDP. In the usual
    // case inviteInd has already stored it and passed it to ICE, so here ICE only needs starting.
    if (s->lateOffer) keepRemoteSdp(s, q->body);
    const std::string body(q->body.text, size_t(length));
    if (const HqIceSession* ice = hq_iceByUser(d, e->userID)) {
        if (s->lateOffer) hq_sendSetRemoteSdp(task, ice, body);
        hq_iceStart(task, d, ice);
    }
    HQ_CB(d, inviteack_cb, e->userID, length, length > 0 ? body.c_str() : nullptr, s->lateOffer,
          s->floorQueryAllowed);
}

void provInd(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<SipSessProvInd>(task);
    if (!q) return;
    // Adopting the stackID on the first progress message lets handlers that search by stackID,
    // such as byeInd, find the call before it is answered. A false result means that the userID is
    // unknown.
    if (!session_map_adoptStackID(d->calls, q->ref.userID, q->ref.stackID)) {
        fsm_log(d->log, FSM_LOG_WARNING, "%s,could not find session", "hqfsm_Ready_doSIPProvInd");
        return;
    }
    HQ_CB(d, provind_cb, q->ref.userID);
}

void byeInd(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<SipSessByeMsg>(task);
    if (!q) return;
    SessionMapEntry* e = byStack(d, q->ref.stackID);
    // The call may have been cleaned up already. An ICE session can still be left over, so it is
    // released by the ids in the message.
    if (!e) {
        fsm_log(d->log, FSM_LOG_DEBUG, "%s, but session is already freed", "hqfsm_Ready_doSIPByeInd");
        hq_freeIceSessionIfItExists(task, d, q->ref.userID, q->ref.stackID);
        return;
    }
    const int32_t userID = e->userID;
    hq_freeIceSessionIfItExists(task, d, userID, e->stackID);
    const std::string text = field(q->reason.text, sizeof q->reason.text);
    HQ_CB(d, callended_cb, userID, q->reason.status, text.c_str());
    // Answers with the ids and security of the indication itself, so the stack gets back exactly
    // the reference it sent. The entry is freed last, after ICE and the callback have used its
    // ids.
    auto* r = newRecord<SipSessSecureMsg>();
    r->ref = q->ref;
    r->secure = q->secure;
    send(task, d, SIP_Bye_Res, r);
    freeEntry(d, e);
}

// Last step of a hang-up begun by byeReq, including those queued by inviteRes and
// internalException. It tries userID, then stackID; if neither matches, the message's own ids
// serve for the callback and the ICE release.
void byeCnf(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<SipCallRef>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->userID);
    if (!e) e = byStack(d, q->stackID);
    const int32_t userID = e ? e->userID : q->userID;
    HQ_CB(d, byecnf_cb, userID);
    hq_freeIceSessionIfItExists(task, d, userID, e ? e->stackID : q->stackID);
    if (e) freeEntry(d, e);
}

void internalException(FsmTask* task, HqfsmData* d) {
    const char* handler = "hqfsm_Ready_doSIPInternalException";
    const auto* q = payload<SipSessException>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->ref.userID);
    if (!e) {
        fsm_log(d->log, FSM_LOG_DEBUG, "%s, session does not exist, so simply ignoring: %d", handler,
                int(q->ref.userID));
        return;
    }
    // For these two codes the application is told that the call ended, then a BYE request is
    // queued so that the entry goes the normal way through byeReq and byeCnf. Other codes leave
    // the call alone and are only logged. In both cases exception_cb follows.
    if (q->exception == 0 || q->exception == 6) {
        HQ_CB(d, callended_cb, e->userID, q->exception, "no response from remote");
        HqfsmCallEndReq bye{};
        bye.userID = e->userID;
        bye.status = 404;
        g_strlcpy(bye.reason, "No response from remote in an established dialog", sizeof bye.reason);
        postToSelf(task, HQFSM_Bye_Req, bye);
        fsm_log(d->log, FSM_LOG_DEBUG, "%s, exception %d: disconnecting the call", handler, int(q->exception));
    } else {
        fsm_log(d->log, FSM_LOG_DEBUG, "%s, exception %d- UNHANDELED in hqfsm", handler, int(q->exception));
    }
    HQ_CB(d, exception_cb);
}

void updateCnf(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<SipSessUpdateCnf>(task);
    if (!q) return;
    SessionMapEntry* e = byStack(d, q->ref.stackID);
    if (!e) {
        fsm_log(d->log, FSM_LOG_DEBUG, "%s: session does not exist", "hqfsm_Ready_doSIPUpdateCnf");
        return;
    }
    HqSession* s = sessionOf(e);
    const int length = bodyLength(q->answer);
    const std::string sdp(q->answer.text, size_t(length));
    // With ICE the SDP is not stored yet and no callback is made: iceRemoteCont does both once ICE
    // returns its version of the text.
    if (const HqIceSession* ice = hq_iceByUser(d, e->userID)) {
        hq_iceUpdate(task, ice, ICE_Update_Cnf, e->userID, sdp, 0);
        return;
    }
    keepRemoteSdp(s, q->answer);
    HQ_CB(d, updatecnf_cb, e->userID, length, sdp.c_str(), s->floorQueryAllowed);
}

void updateInd(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<SipSessUpdateInd>(task);
    if (!q) return;
    SessionMapEntry* e = byStack(d, q->ref.stackID);
    if (!e) {
        fsm_log(d->log, FSM_LOG_DEBUG, "%s: session does not exist", "hqfsm_Ready_doSIPUpdateInd");
        return;
    }
    // Stored before any of the exits below, because the answer built later by sendUpdateRes takes
    // its cookie from the entry through refOf.
    e->cookie = q->ref.cookie;
    HqSession* s = sessionOf(e);
    const int length = bodyLength(q->offer);
    // An update without an offer is reported with length 0 and a null text. The stored remote SDP
    // stays as it was and ICE isn't involved.
    if (length == 0) {
        HQ_CB(d, updateind_cb, e->userID, 0, nullptr, s->floorQueryAllowed);
        return;
    }
    const std::string sdp(q->offer.text, size_t(length));
    if (const HqIceSession* ice = hq_iceByUser(d, e->userID)) {
        hq_iceUpdate(task, ice, ICE_Update_Ind, e->userID, sdp, 0);
        return;
    }
    keepRemoteSdp(s, q->offer);
    HQ_CB(d, updateind_cb, e->userID, length, sdp.c_str(), s->floorQueryAllowed);
}

void updateRej(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<SipSessUpdateRej>(task);
    if (!q) return;
    SessionMapEntry* e = byStack(d, q->ref.stackID);
    if (!e) {
        fsm_log(d->log, FSM_LOG_DEBUG, "%s: session does not exist", "hqfsm_Ready_doSIPUpdateRej");
        return;
    }
    g_log("SIP", G_LOG_LEVEL_DEBUG, "hqfsm_Ready_doSIP_Update_Rej");
    HQ_CB(d, updaterej_cb, e->userID);
}

void updateResAck(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<SipSessBodySecureMsg>(task);
    if (!q) return;
    SessionMapEntry* e = byStack(d, q->ref.stackID);
    if (!e) {
        fsm_log(d->log, FSM_LOG_DEBUG, "%s: session does not exist", "hqfsm_Ready_doSIPUpdateResAck");
        return;
    }
    e->cookie = q->ref.cookie;
    HqSession* s = sessionOf(e);
    const int length = bodyLength(q->body);
    // An acknowledgement often has no body; storing it then would wipe the peer's last SDP and
    // recompute rtcpPli from nothing.
    if (length > 0) keepRemoteSdp(s, q->body);
    const std::string body(q->body.text, size_t(length));
    HQ_CB(d, updateresack_cb, e->userID, length, length > 0 ? body.c_str() : nullptr, s->floorQueryAllowed);
}

void updateReqInd(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<SipCallRef>(task);
    if (!q) return;
    // Tries the stackID first and falls back to the userID; if both fail, the indication is
    // dropped.
    SessionMapEntry* e = byStack(d, q->stackID);
    if (!e) e = byUser(d, q->userID);
    if (e) HQ_CB(d, updatereqind_cb, e->userID);
}

// Refuses an INFO, always with status 488, and names in contentType the one body type that is
// accepted. The caller gives the reference directly, so this also works for a call that isn't in
// the table.
void infoDny(FsmTask* task, HqfsmData* d, const SipCallRef& ref, uint8_t secure, int kind, const char* text) {
    auto* r = newRecord<SipSessInfoDny>();
    r->ref = ref;
    r->secure = secure;
    SipReason_set(&r->reason, kind, 488, text);
    g_strlcpy(r->contentType, kFurType, sizeof r->contentType);
    send(task, d, SIP_Info_Dny, r);
}

void infoInd(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<SipDialogBodyMsg>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->ref.userID);
    if (!e) {
        infoDny(task, d, q->ref, 0, -1, "session does not exist");
        return;
    }
    HqSession* s = sessionOf(e);
    // The peer offered RTCP feedback, so its INFO is refused with a hint to use that, before the
    // body is looked at. The application still gets furind_cb, so the request for a fresh picture
    // isn't lost.
    if (s->rtcpPli) {
        infoDny(task, d, q->ref, s->secure, -1, "Use RTCP Feedback Instead");
        HQ_CB(d, furind_cb, e->userID);
        return;
    }
    const std::string body(q->body.text, size_t(bodyLength(q->body)));
    // Both the type, compared without regard to case, and the element name must match. Only then
    // is the INFO accepted and reported; anything else is refused without a callback.
    if (!g_ascii_strcasecmp(q->body.contentType, kFurType) && body.find("picture_fast_update") != std::string::npos) {
        auto* r = newRecord<SipSessSecureMsg>();
        r->ref = q->ref;
        r->secure = s->secure;
        send(task, d, SIP_Info_Res, r);
        HQ_CB(d, furind_cb, e->userID);
        return;
    }
    infoDny(task, d, q->ref, s->secure, -1, "Invalid Info body");
}

void infoResult(FsmTask* task, HqfsmData*, bool confirmed) {
    const auto* q = payload<SipCallRef>(task);
    if (!q) return;
    if (confirmed)
        g_log("SIP", G_LOG_LEVEL_DEBUG, "%s: FUR Confirmed for call %d", "hqfsm_Ready_doSIPInfoCnf", int(q->userID));
    else
        g_log("SIP", G_LOG_LEVEL_DEBUG, "%s: FUR rejected for call %d", "hqfsm_Ready_doSIPInfoRej", int(q->userID));
}

// ---- answers of the call's ICE session ----------------------------------------------------------

// The call of an ICE answer; an unknown userID changes nothing.
SessionMapEntry* iceCall(HqfsmData* d, int32_t userID, const char* handler) {
    // Needed because ICE answers in a later message, and the call may have ended in between.
    SessionMapEntry* e = byUser(d, userID);
    if (!e) fsm_log(d->log, FSM_LOG_DEBUG, "%s: session does not exist (userId:%d)", handler, int(userID));
    return e;
}

// ICE_Update_Req_Cont and ICE_Update_Res_Cont: ICE's SDP goes to the stack.
void iceLocalCont(FsmTask* task, HqfsmData* d, bool request) {
    // Second half of updateReq (request true) and updateRes (false): the SDP as ICE returned it
    // goes to the stack. The ids are taken afresh from the entry, so a cookie that changed while
    // ICE was at work is used.
    const auto* q = payload<ICE_UPDATE_TEXT>(task);
    if (!q) return;
    SessionMapEntry* e =
        iceCall(d, q->requesterValue, request ? "hqfsm_Ready_doICEUpdateReqCont" : "hqfsm_Ready_doICEUpdateResCont");
    if (!e) return;
    const std::string sdp = field(q->sdp, sizeof q->sdp);
    if (request) {
        fsm_log(d->log, FSM_LOG_DEBUG, "%s: Sending outgoing update with userid=%d and stackid=%d",
                "hqfsm_Ready_doICEUpdateReqCont", int(e->userID), int(e->stackID));
        auto* r = newRecord<SipSessUpdateReq>();
        r->ref = refOf(e);
        r->secure = sessionOf(e)->secure;
        if (!sdp.empty()) SipBody_set(&r->offer, sdp.c_str(), int(sdp.size()), kSdpType, "");
        send(task, d, SIP_Update_Req, r);
        return;
    }
    sendUpdateRes(task, d, e, sdp);
}

// ICE_Update_Cnf_Cont and ICE_Update_Ind_Cont: ICE's SDP is the remote one.
void iceRemoteCont(FsmTask* task, HqfsmData* d, bool confirm) {
    const auto* q = payload<ICE_UPDATE_TEXT>(task);
    if (!q) return;
    SessionMapEntry* e =
        iceCall(d, q->requesterValue, confirm ? "hqfsm_Ready_doICEUpdateCnfCont" : "hqfsm_Ready_doICEUpdateIndCont");
    if (!e) return;
    HqSession* s = sessionOf(e);
    const std::string sdp = field(q->sdp, sizeof q->sdp);
    // Second half of updateCnf and updateInd. The text is wrapped in a SipBody so that
    // keepRemoteSdp can store it and derive rtcpPli just as for a body straight from the stack.
    SipBody body{};
    SipBody_set(&body, sdp.c_str(), int(sdp.size()), kSdpType, "");
    keepRemoteSdp(s, body);
    if (d->userData == 0) return;
    if (confirm)
        HQ_CB(d, updatecnf_cb, e->userID, int(sdp.size()), sdp.c_str(), s->floorQueryAllowed);
    else
        HQ_CB(d, updateind_cb, e->userID, int(sdp.size()), sdp.c_str(), s->floorQueryAllowed);
}

// iceCompleted copies 16 bytes from right behind concludedLines, while payload() only checks for
// the size of the whole record. This keeps the copy inside it: with concludedLines at offset 40
// and a 4-byte int, the record must have at least 40 + 4 + 16 = 60 bytes.
static_assert(offsetof(ICE_COMPLETED_IND, concludedLines) + sizeof(int) + 16 <= sizeof(ICE_COMPLETED_IND),
              "16 bytes follow the conclusion");

void iceCompleted(FsmTask* task, HqfsmData* d) {
    const char* handler = "hqfsm_Ready_doICECompletedInd";
    const auto* q = payload<ICE_COMPLETED_IND>(task);
    if (!q) return;
    SessionMapEntry* e = iceCall(d, q->requesterValue, handler);
    if (!e) return;
    fsm_log(d->log, FSM_LOG_DEBUG, "%s: Ready for ICE concluding RE_INVITE", handler);
    // Conclusion and extra bytes are copied into locals for the callback, so the application must
    // copy what it wants to keep beyond that call.
    IceConclusion conclusion{};
    memcpy(conclusion.lines, q->conclusion, sizeof conclusion.lines);
    conclusion.concludedLines = q->concludedLines;
    // A conclusion on some media line wants a new offer: the next update carries the flag.
    if (conclusion.concludedLines > 0) sessionOf(e)->iceRestart = 1;
    uint8_t extra[16] = {};
    const size_t after = offsetof(ICE_COMPLETED_IND, concludedLines) + sizeof q->concludedLines;
    memcpy(extra, reinterpret_cast<const uint8_t*>(q) + after, sizeof extra);
    HQ_CB(d, icecompleted_cb, e->userID, &conclusion, extra);
}

// ---- transfer ------------------------------------------------------------------------------

void referNotify(FsmTask* task, HqfsmData* d, const SessionMapEntry* e, int32_t status, const std::string& reason) {
    // The subscription comes from the transfer request that referInd stored, and is zero if there
    // was none. The reason is cut to 253 characters, so one of 300 loses its last 47; g_strlcpy
    // then keeps it within the array.
    auto* n = newRecord<SipStackReferNotifyReq>();
    n->ref = refOf(e);
    n->dialogRef = sessionOf(const_cast<SessionMapEntry*>(e))->referSubscription;
    n->status = status;
    g_strlcpy(n->reason, reason.substr(0, 253).c_str(), sizeof n->reason);
    send(task, d, SIP_ReferNotify_Req, n);
}

void referReq(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<HqfsmReferReq>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->userID);
    if (!e) return;
    fsm_log(d->log, FSM_LOG_DEBUG, "%s:", "hqfsm_Ready_doHQFSMReferReq");
    // Asks the peer to call someone else. The call names itself as the replaced one while attended
    // is 0, and the target is cut to 255 characters.
    auto* r = newRecord<SipSessReferReq>();
    r->ref = refOf(e);
    r->secure = 0;
    g_strlcpy(r->referTo, field(q->referTo, sizeof q->referTo).substr(0, 255).c_str(), sizeof r->referTo);
    r->attended = 0;
    r->replaced = refOf(e);
    r->last = 1;
    send(task, d, SIP_Refer_Req, r);
}

void referAnswer(FsmTask* task, HqfsmData* d, bool accept) {
    const auto* q = payload<HqfsmCallRef>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->userID);
    if (!e) return;
    fsm_log(d->log, FSM_LOG_DEBUG, "%s:", accept ? "hqfsm_Ready_doHQFSMReferRes" : "hqfsm_Ready_doHQFSMReferDny");
    auto* r = newRecord<SipSessRefMsg>();
    r->ref = refOf(e);
    // The acceptance goes out before the first notification, so the peer sees its request accepted
    // before it hears of progress. A refusal sends no notification.
    send(task, d, accept ? SIP_Refer_Res : SIP_Refer_Dny, r);
    // The far end hears at once that the new call is being tried.
    if (accept) referNotify(task, d, e, 100, "Trying");
}

void referNotifyReq(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<HqfsmReferNotifyReq>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->userID);
    if (!e) return;
    fsm_log(d->log, FSM_LOG_DEBUG, "%s:", "hqfsm_Ready_doHQFSMRefernotifyReq");
    referNotify(task, d, e, q->status, field(q->reason, sizeof q->reason));
}

void referInd(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<SipSessReferInd>(task);
    if (!q) return;
    SessionMapEntry* e = byUser(d, q->ref.userID);
    if (!e) return;
    HqSession* s = sessionOf(e);
    // The details are kept in the session because the new call comes later, as a separate request:
    // inviteReq reads them when its referringUserID names this call, and referNotify uses the
    // subscription to report progress.
    g_strlcpy(s->referredBy, field(q->referredBy, sizeof q->referredBy).c_str(), sizeof s->referredBy);
    g_strlcpy(s->referToHeaders, field(q->referToHeaders, sizeof q->referToHeaders).substr(0, 255).c_str(),
              sizeof s->referToHeaders);
    s->referSubscription = q->referSubscription;
    std::string referTo = field(q->referTo, sizeof q->referTo);
    // Only a target with a Replaces header is shortened, and then at its first question mark:
    // "sip:room?Replaces=7" becomes "sip:room". Any other headers are cut off with it, while a
    // target without Replaces reaches the application whole.
    if (referTo.find("?Replaces") != std::string::npos || referTo.find("?replaces") != std::string::npos)
        referTo = referTo.substr(0, referTo.find('?'));
    HQ_CB(d, referind_cb, referTo.c_str(), e->userID);
}

}  // namespace

// ---- the call table's records -------------------------------------------------------------

static void* newSession() {
    // Everything starts as zero except the floor query, which is allowed until checkOlderServer
    // finds an older server.
    auto* s = static_cast<HqSession*>(g_malloc0(sizeof(HqSession)));
    s->floorQueryAllowed = 1;
    return s;
}
static void freeSession(void* call) { g_free(call); }

// Hands the table the two functions that make and release a call's HqSession, so a session lives
// exactly as long as the table manages its entry. The caller owns the result and gives it back
// through hq_freeCallTable.
SessionMap* hq_newCallTable() {
    auto* map = static_cast<SessionMap*>(g_malloc0(sizeof(SessionMap)));
    session_map_init(map, SessionMapCallOps{newSession, freeSession});
    return map;
}

void hq_freeCallTable(SessionMap* map) {
    if (!map) return;
    // The entries are cleared while the table still exists; freeing it first would leave their
    // sessions unreachable. A null table is accepted.
    session_map_clear(map);
    g_free(map);
}

// Dispatches by signal. True means only that the signal belongs here, even if the handler dropped
// it for a short message or an unknown call; false leaves it to the caller. Requests queued by
// postToSelf, such as HQFSM_Bye_Req, need this switch to be reached again.
bool hq_callRequest(FsmTask* task, HqfsmData* d) {
    switch (task->signal) {
    case HQFSM_Invite_Req: inviteReq(task, d); return true;
    case HQFSM_Alert_Req: alertReq(task, d); return true;
    case HQFSM_Invite_Res: inviteRes(task, d); return true;
    case HQFSM_Invite_Dny: inviteDny(task, d); return true;
    case HQFSM_Bye_Req: byeReq(task, d); return true;
    case HQFSM_Fake_Disc_Ind: fakeDisc(task, d); return true;
    case HQFSM_Update_Req: updateReq(task, d); return true;
    case HQFSM_Update_Res: updateRes(task, d); return true;
    case HQFSM_Update_Cnf_Ack: updateAckOrDny(task, d, SIP_Update_Cnf_Ack); return true;
    case HQFSM_Update_Dny: updateAckOrDny(task, d, SIP_Update_Dny); return true;
    case HQFSM_Info_Req: infoReq(task, d); return true;
    case HQFSM_Fur_Pacing_Timeout: furPacingTimeout(task, d); return true;
    default: return false;
    }
}

// Same contract as hq_callRequest, for what the stack and ICE report. The application's transfer
// requests are handled here too, so they are not recognised where only hq_callRequest is tried.
bool hq_callIndication(FsmTask* task, HqfsmData* d) {
    switch (task->signal) {
    case SIP_Invite_Ind: inviteInd(task, d); return true;
    case SIP_Invite_Cnf: inviteCnf(task, d); return true;
    case SIP_Invite_Rej: inviteRej(task, d); return true;
    case SIP_Invite_Res_Ack: inviteResAck(task, d); return true;
    case SIP_Prov_Ind: provInd(task, d); return true;
    case SIP_Bye_Ind: byeInd(task, d); return true;
    case SIP_Bye_Cnf: byeCnf(task, d); return true;
    case SIP_Internal_Exception: internalException(task, d); return true;
    case SIP_Update_Cnf: updateCnf(task, d); return true;
    case SIP_Update_Ind: updateInd(task, d); return true;
    case SIP_Update_Rej: updateRej(task, d); return true;
    case SIP_Update_Res_Ack: updateResAck(task, d); return true;
    case SIP_Update_Req_Ind: updateReqInd(task, d); return true;
    case SIP_Info_Ind: infoInd(task, d); return true;
    case SIP_Info_Cnf: infoResult(task, d, true); return true;
    case SIP_Info_Rej: infoResult(task, d, false); return true;
    case ICE_Update_Req_Cont: iceLocalCont(task, d, true); return true;
    case ICE_Update_Res_Cont: iceLocalCont(task, d, false); return true;
    case ICE_Update_Cnf_Cont: iceRemoteCont(task, d, true); return true;
    case ICE_Update_Ind_Cont: iceRemoteCont(task, d, false); return true;
    case ICE_Completed_Ind: iceCompleted(task, d); return true;
    case HQFSM_Refer_Req: referReq(task, d); return true;
    case HQFSM_Refer_Res: referAnswer(task, d, true); return true;
    case HQFSM_Refer_Dny: referAnswer(task, d, false); return true;
    case HQFSM_Refernotify_Req: referNotifyReq(task, d); return true;
    case SIP_Refer_Ind: referInd(task, d); return true;
    // This case and the next report straight from the message without looking in the table, so the
    // callback may name a call that has already been freed.
    case SIP_Refer_Cnf: {
        const auto* q = payload<SipCallRef>(task);
        if (!q) return true;
        fsm_log(d->log, FSM_LOG_DEBUG, "%s: user id: %d", "hqfsm_Ready_doSIPReferCnf", int(q->userID));
        HQ_CB(d, refercnf_cb, q->userID);
        return true;
    }
    case SIP_NotifyRefer_Ind: {
        const auto* q = payload<SipSessNotifyReferInd>(task);
        if (!q) return true;
        fsm_log(d->log, FSM_LOG_DEBUG, "%s Notify: %d", "hqfsm_Ready_doSIPNotifyReferInd", int(q->status));
        HQ_CB(d, notifyrefer_cb, q->ref.userID, q->status);
        return true;
    }
    case SIP_Refer_Start_Ind: {
        const auto* q = payload<SipDialogReferStart>(task);
        if (!q) return true;
        fsm_log(d->log, FSM_LOG_DEBUG, "%s:stack %d, user %d Refered to: %s", "hqfsm_Ready_doSIPReferStartInd",
                int(q->ref.stackID), int(q->ref.userID), field(q->contact, sizeof q->contact).c_str());
        return true;
    }
    default: return false;
    }
}
