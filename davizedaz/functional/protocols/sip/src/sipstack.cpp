// The stack species: configuration sequence (user agent first, then every
// session), reset and unregister, session assignment and the routing of call
// signals by SipCallRef, event conversion, out-of-session INFO, the
// register-redirect override and the command line.
#include <glib.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "sip/sipcmd.h"
#include "sip/sipconfig.h"
#include "sip/sipmodule.h"
#include "sip/sipooinfo.h"
#include "sip/sipreg.h"
#include "sip/sipsession.h"
#include "sip/sipstack.h"
#include "sip/sipua.h"

namespace {

// Entry i belongs to SipSession instance i. takeEntry fills it when a call starts, and
// sessionReleased or resetTable puts all three fields back to -1. userID and cookie are the
// application's numbers; an incoming call holds -1 in both until inviteRes stores the userID of
// the answer.
struct SessionEntry {
    int32_t userID;
    int32_t stackID;  // the entry's own index while in use, -1 when free
    int32_t cookie;
};

// One block per stack instance, made by construct, kept in task->privData and released by
// destruct. The handlers keep nothing between messages except what is in here.
struct StackData {
    FsmStateJob state;  // first: the runtime's generic state operations read it
    FsmAddr self;
    LogModule* log;
    // Counts session answers, both in Wait_Session_Cfg and in Wait_Session_Idle. The two phases
    // share it, so it must be 0 before either begins: uaConfigured and startReset clear it, also
    // after a run that was cut short.
    int32_t replyCount;
    // Set to 1 when a new configuration arrived while calls were up. The values are already merged
    // into stored by then; only sending them waits, until sessionReleased sees the last entry go
    // free.
    uint8_t configPending;
    SipStackConfig stored;
    SessionEntry* sessions;
    int32_t sessionCount;
    FsmAddr evAddr;
    FsmAddr uaAddr;
    // Sender of the last readable configuration request handled in Idle. Confirmations, rejections
    // and call results go here; until it is set, send drops what is addressed to it.
    FsmAddr userAddr;
    // The last sender of a subscribe or publish request. There is one field for both, so a later
    // requester takes over the results of an earlier one.
    FsmAddr eventUser;
    FsmAddr presenceUser;
    FsmAddr infoUser;
    FsmAddr infoAddr;
    // Index of the session that got the latest incoming call; callIndication falls back on it when
    // a reference matches no entry.
    int32_t wInd;
    // Handed to every SipConfig_build, so a redirect stored here takes part in each configuration
    // built afterwards, not just the next one.
    SipProxyOverride override;
};

void Common(FsmTask* task);
void Idle(FsmTask* task);
void WaitUaIdle(FsmTask* task);
void WaitSessionIdle(FsmTask* task);
void WaitUaCfg(FsmTask* task);
void WaitSessionCfg(FsmTask* task);
void Ready(FsmTask* task);

// The runtime's state name and index functions at the end of the file read this table, and
// setState enters states through it. A new state needs a row here and a higher kStateCount.
const FsmStateRow kStates[] = {{0, "Common", Common},
                               {1, "Idle", Idle},
                               {2, "Wait_Ua_Idle", WaitUaIdle},
                               {3, "Wait_Session_Idle", WaitSessionIdle},
                               {4, "Wait_Ua_Cfg", WaitUaCfg},
                               {5, "Wait_Session_Cfg", WaitSessionCfg},
                               {6, "Ready", Ready}};
constexpr int kStateCount = 7;
constexpr FsmAddr kUnset{FSM_NO_ID, FSM_NO_ID};
// stackIDs of incoming calls refused for want of a session.
constexpr int32_t kRefusedStackBase = 1000;

StackData* privOf(FsmTask* task) { return static_cast<StackData*>(task->privData); }
void setState(StackData* d, FsmStateJob next) { fsm_stateTableEnter(kStates, kStateCount, d->self, &d->state, next); }
bool isSet(FsmAddr a) { return a.specId != FSM_NO_ID; }

// Null when there is no message or it is shorter than T; a longer one passes, so a handler may
// read just the leading part of a bigger message. The pointer goes into the message itself: what a
// handler writes through it is seen by the receiver after forward.
template <typename T>
T* payload(FsmTask* task) {
    return task->msg && task->msg->len >= sizeof(T) ? static_cast<T*>(fsm_msgData(task->msg)) : nullptr;
}

void warning(StackData* d, int line) {
    fsm_log(d->log, FSM_LOG_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipstackfsm", line);
}

// The memory is zeroed, so fields a caller leaves out arrive as 0. T must be plain data, since no
// constructor runs. The buffer comes back through buf because send needs it, not the payload
// pointer.
template <typename T>
T* newPayload(FsmTask* task, MsgBuf** buf) {
    *buf = fsm_getBuf(task, sizeof(T));
    auto* p = static_cast<T*>(fsm_msgData(*buf));
    memset(p, 0, sizeof(T));
    return p;
}

// The caller is done with the buffer whatever happens: if the address is unset or the runtime
// refuses the message, it is returned here. Do not touch buf or its payload after this call.
void send(FsmTask* task, uint32_t signal, FsmAddr to, MsgBuf* buf) {
    if (!isSet(to) || !fsm_sendMsg(task, signal, to.specId, to.instance, buf)) {
        fsm_log(fsm_getLogModule("SipStack"), FSM_LOG_WARNING, "SipStack() %s has no receiver; dropped",
                fsm_getSignalName(signal));
        fsm_returnMsgBuf(task, buf);
    }
}
void postEmpty(FsmTask* task, uint32_t signal, FsmAddr to) { send(task, signal, to, fsm_getBuf(task, 0)); }
// The message being handled goes on unchanged.
void forward(FsmTask* task, FsmAddr to) {
    if (task->msg) send(task, task->signal, to, task->msg);
}

// Cuts the text to size - 1 bytes and always ends it with a zero byte: with size 100, a text of
// 150 characters keeps its first 99. size must be at least 1, as 0 would wrap round in the
// subtraction.
void copyText(char* to, size_t size, const char* from) {
    const size_t n = strnlen(from, size - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

FsmAddr sessionAddr(int i) { return FsmAddr{SPEC_SipSession, uint32_t(i)}; }

// Needed after a zeroed allocation too: a stackID of 0 means in use, so entries must be set to -1
// before takeEntry can hand them out.
void resetTable(StackData* d) {
    for (int i = 0; i < d->sessionCount; ++i) d->sessions[i] = SessionEntry{-1, -1, -1};
}

// Only stackID decides whether an entry is free. An empty table counts as free, so with no
// sessions a new configuration is never held back.
bool allFree(const StackData* d) {
    for (int i = 0; i < d->sessionCount; ++i)
        if (d->sessions[i].stackID != -1) return false;
    return true;
}

void listSessions(const StackData* d) {
    fsm_log(d->log, FSM_LOG_INFO, "SipStack() session table (%d entries)", d->sessionCount);
    for (int i = 0; i < d->sessionCount; ++i)
        fsm_log(d->log, FSM_LOG_INFO, "  [%d] userID=%d stackID=%d cookie=%d", i, d->sessions[i].userID,
                d->sessions[i].stackID, d->sessions[i].cookie);
}

// A session by index; an index outside the table is logged and dropped.
void toSession(FsmTask* task, StackData* d, int index) {
    // Callers may pass a number straight from a message, as inviteRes does with ref.stackID, so
    // the range is tested here and not left to them. The test covers the range only, not whether
    // the entry is in use.
    if (index < 0 || index >= d->sessionCount) {
        fsm_log(d->log, FSM_LOG_WARNING, "SipStack()trying to send msg to unknown Session (%d)", index);
        return;
    }
    forward(task, sessionAddr(index));
}

// Starts a configuration run from the stored values. The user agent's SIP_Config_Cnf leads on to
// uaConfigured, its SIP_Config_Rej back to Idle.
void sendConfigToUa(FsmTask* task, StackData* d) {
    MsgBuf* buf;
    auto* c = newPayload<SipConfig>(task, &buf);
    SipConfig_build(task, &d->override, &d->stored, c);
    send(task, SIP_Int_Config_Req, d->uaAddr, buf);
    setState(d, WaitUaCfg);
}

// ---- configuration ----------------------------------------------------------------------------

void idleConfigReq(FsmTask* task, StackData* d) {
    const auto* req = payload<SipStackConfig>(task);
    if (!req) {
        warning(d, __LINE__);
        return;
    }
    // Noted before the merge, so the sender is remembered even when its configuration is still
    // incomplete.
    d->userAddr = task->sender;
    // An incomplete configuration gets neither a confirmation nor a rejection; the stack stays in
    // Idle, ready for a further request.
    if (!SipStackConfig_merge(&d->stored, req)) {
        fsm_log(d->log, FSM_LOG_DEBUG, "Incomplete config, staying idle\n");
        return;
    }
    sendConfigToUa(task, d);
}

void readyConfigReq(FsmTask* task, StackData* d) {
    const auto* req = payload<SipStackConfig>(task);
    if (!req) {
        warning(d, __LINE__);
        return;
    }
    // Nothing new: confirmed at once without troubling the user agent or the sessions, so
    // repeating a configuration during a call does no harm to it.
    if (!SipStackConfig_isNew(&d->stored, req)) {
        postEmpty(task, SIP_Config_Cnf, d->userAddr);
        return;
    }
    if (!SipStackConfig_merge(&d->stored, req)) warning(d, __LINE__);
    // With a call up, the run is put off and no answer goes out yet. The SIP_Config_Cnf follows
    // when the later run has gone through the user agent and all sessions. Several requests during
    // one call end in a single run, as they all merge into stored.
    if (allFree(d)) {
        sendConfigToUa(task, d);
        return;
    }
    d->configPending = 1;
}

// Second half of a configuration run. The user agent has accepted, so each session now gets its
// own copy in its own buffer, built from the same stored values and override.
void uaConfigured(FsmTask* task, StackData* d) {
    d->replyCount = 0;
    fsm_log(d->log, FSM_LOG_DEBUG, "SipStack(): applying Config");
    setState(d, WaitSessionCfg);
    for (int i = 0; i < d->sessionCount; ++i) {
        MsgBuf* buf;
        auto* c = newPayload<SipConfig>(task, &buf);
        SipConfig_build(task, &d->override, &d->stored, c);
        send(task, SIP_Int_Config_Req, sessionAddr(i), buf);
    }
    // Without sessions no confirmation would ever come to sessionConfigured, and the stack would
    // stay in Wait_Session_Cfg; so the run ends here.
    if (d->sessionCount == 0) {
        setState(d, Ready);
        postEmpty(task, SIP_Config_Cnf, d->userAddr);
    }
}

// Answers are counted, not matched to their senders, so their order does not matter. With three
// sessions the first two calls raise replyCount to 1 and 2 and return; the third reaches 3, enters
// Ready and confirms to the user.
void sessionConfigured(FsmTask* task, StackData* d) {
    d->replyCount += 1;
    if (d->replyCount < d->sessionCount) return;
    d->replyCount = 0;
    setState(d, Ready);
    postEmpty(task, SIP_Config_Cnf, d->userAddr);
}

void sessionReleased(FsmTask* task, StackData* d) {
    // The session is known by the sender's address, not by anything in the message. An instance
    // number too large for int turns negative in the cast and fails the range test below.
    const int s = int(task->sender.instance);
    if (task->sender.specId == SPEC_SipSession && s >= 0 && s < d->sessionCount)
        d->sessions[s] = SessionEntry{-1, -1, -1};
    // The last release starts the configuration that readyConfigReq put off. The flag is cleared
    // first, so the run is started once and later registrations are not told to wait for it.
    if (d->configPending && allFree(d)) {
        d->configPending = 0;
        sendConfigToUa(task, d);
    }
}

// ---- reset and unregister ---------------------------------------------------------------------

void startReset(FsmTask* task, StackData* d) {
    d->replyCount = 0;
    postEmpty(task, SIP_Reset_To_Idle_Req, d->uaAddr);
    setState(d, WaitUaIdle);
}

void uaIdle(FsmTask* task, StackData* d) {
    setState(d, WaitSessionIdle);
    for (int i = 0; i < d->sessionCount; ++i) postEmpty(task, SIP_Reset_To_Idle_Req, sessionAddr(i));
    // No sessions means no answers to wait for, so the same closing steps as in sessionIdle are
    // done here.
    if (d->sessionCount == 0) {
        resetTable(d);
        d->configPending = 0;
        postEmpty(task, SIP_Reset_To_Idle_Cnf, d->userAddr);
        setState(d, Idle);
    }
}

// The last session's answer ends the reset: all entries become free and a waiting configuration
// run is forgotten. The stored values and the override stay, so a later configuration is merged
// onto them. The confirmation goes to userAddr, which need not be the one who asked for the reset.
void sessionIdle(FsmTask* task, StackData* d) {
    d->replyCount += 1;
    if (d->replyCount < d->sessionCount) return;
    d->replyCount = 0;
    resetTable(d);
    d->configPending = 0;
    postEmpty(task, SIP_Reset_To_Idle_Cnf, d->userAddr);
    setState(d, Idle);
}

// ---- sessions and calls -----------------------------------------------------------------------

int takeEntry(StackData* d, int32_t userID, int32_t cookie) {
    for (int i = 0; i < d->sessionCount; ++i) {
        if (d->sessions[i].stackID != -1) continue;
        d->sessions[i] = SessionEntry{userID, i, cookie};
        return i;
    }
    return -1;
}

// Used both when no session is free and when the stack is not ready. Only userID is filled in:
// stackID and cookie stay 0 from newPayload and name no session here.
void rejectInvite(FsmTask* task, StackData* d, int32_t userID, int kind) {
    MsgBuf* buf;
    auto* r = newPayload<SipSessInviteRej>(task, &buf);
    r->ref.userID = userID;
    SipReason_set(&r->reason, kind, 0, "");
    // Before the first configuration there is no user address: the caller hears it.
    send(task, SIP_Invite_Rej, isSet(d->userAddr) ? d->userAddr : task->sender, buf);
}

void inviteReq(FsmTask* task, StackData* d) {
    auto* q = payload<SipSessInviteReq>(task);
    if (!q) {
        warning(d, __LINE__);
        return;
    }
    const int i = takeEntry(d, q->ref.userID, q->ref.cookie);
    if (i < 0) {
        fsm_log(d->log, FSM_LOG_WARNING, "SipStack() E (SIP_Invite_Req) Unable to allocate SipSession");
        rejectInvite(task, d, q->ref.userID, SIP_REASON_NO_RESOURCE);
        return;
    }
    // Written into the message being handled, so the session receives the original request with
    // its own stackID already in it.
    q->ref.stackID = i;
    forward(task, sessionAddr(i));
}

void inviteInd(FsmTask* task, StackData* d) {
    auto* in = payload<SipDialogInviteInd>(task);
    if (!in) {
        warning(d, __LINE__);
        return;
    }
    // The application has not seen this call yet, so there is no userID or cookie to store.
    const int i = takeEntry(d, -1, -1);
    if (i < 0) {
        fsm_log(d->log, FSM_LOG_WARNING, "SipStack() E (SIP_Invite_Ind) Unable to allocate SipSession");
        // The user agent gives the dialog this reference and then finds the
        // dialog by its stackID: a zero would name session 0's call, which is
        // busy when this happens. A number outside the session table is the
        // refused dialog's alone. The dialog takes a refusal only once it
        // is allocated, as a session's answer would find it.
        const SipCallRef refused{0, kRefusedStackBase + in->dialogNumber, 0};
        MsgBuf* buf;
        auto* a = newPayload<SipUaDialogAllocated>(task, &buf);
        // For dialog number 3 both messages carry stackID 1003. When the user agent later reports
        // on that call, callIndication knows it by the base of 1000 and drops the report.
        a->ref = refused;
        a->dialogIndex = in->dialogNumber;
        send(task, SIPUA_Dialog_Allocated, d->uaAddr, buf);
        auto* r = newPayload<SipUaInviteDny>(task, &buf);
        r->dialogIndex = in->dialogNumber;
        r->ref = refused;
        SipReason_set(&r->reason, SIP_REASON_ERROR_RESPONSE, 486, "Busy Here");
        send(task, SIPUA_Invite_Dny, d->uaAddr, buf);
        return;
    }
    // Set only once an entry is taken: a refused call leaves the fallback of callIndication
    // pointing at the last call that did get a session.
    d->wInd = i;
    in->ref = SipCallRef{d->sessions[i].userID, d->sessions[i].stackID, d->sessions[i].cookie};
    forward(task, sessionAddr(i));
}

void inviteRes(FsmTask* task, StackData* d) {
    auto* q = payload<SipSessInviteRes>(task);
    if (!q) {
        warning(d, __LINE__);
        return;
    }
    const int s = q->ref.stackID;
    // The answer is the first message with the application's userID for an incoming call. It is
    // stored only if the entry is in use, so a late answer cannot put a userID into a free entry.
    if (s >= 0 && s < d->sessionCount && d->sessions[s].stackID == s) d->sessions[s].userID = q->ref.userID;
    fsm_log(d->log, FSM_LOG_DEBUG, "SipStack() SipStack_Ready_doSIPInviteRes: userID=%d and stackID=%d", q->ref.userID,
            s);
    toSession(task, d, s);
}

// Application requests of a running call.
void callRequest(FsmTask* task, StackData* d) {
    // Only the leading SipCallRef is read. Every signal that Ready routes here must therefore
    // start its payload with one.
    auto* ref = payload<SipCallRef>(task);
    if (!ref) {
        warning(d, __LINE__);
        return;
    }
    // Three passes, the first hit wins. Say entry 2 holds userID 7 and cookie -1, and a hang-up
    // comes with userID 7 and stackID -1: the stackID pass finds nothing, the cookie pass compares
    // -1 with 7, and the userID pass finds entry 2.
    int found = -1;
    // The in-use test matters: free entries hold stackID -1, and a request that carries -1 would
    // otherwise match the first of them.
    for (int i = 0; i < d->sessionCount && found < 0; ++i)
        if (d->sessions[i].stackID != -1 && d->sessions[i].stackID == ref->stackID) found = i;
    // This pass compares the request's userID with the stored cookie. Free entries hold cookie -1,
    // so they are skipped here as well, or a userID of -1 would pick one.
    for (int i = 0; i < d->sessionCount && found < 0; ++i)
        if (d->sessions[i].stackID != -1 && d->sessions[i].cookie == ref->userID) found = i;
    // Until the first answer the application knows its call by userID alone
    // (its INVITE went with cookie -1): a hang-up then must still reach the
    // session, or the INVITE goes on unseen.
    for (int i = 0; i < d->sessionCount && found < 0 && ref->stackID < 0 && ref->userID >= 0; ++i)
        if (d->sessions[i].stackID != -1 && d->sessions[i].userID == ref->userID) found = i;
    if (found < 0) {
        fsm_log(d->log, FSM_LOG_WARNING, "SipStack() Unable to find session %d (uid=%d)", ref->stackID, ref->userID);
        // A hang-up for a call that is already gone is confirmed straight away with the caller's
        // own reference, so the application can finish its side. Other requests for an unknown
        // call are only logged, along with the table.
        if (task->signal == SIP_Bye_Req) {
            MsgBuf* buf;
            auto* c = newPayload<SipSessRefMsg>(task, &buf);
            c->ref = *ref;
            send(task, SIP_Bye_Cnf, d->userAddr, buf);
        } else {
            listSessions(d);
            warning(d, __LINE__);
        }
        return;
    }
    // The entry may have been found by cookie or userID, so the message gets the real stackID
    // before it goes on. Its userID and cookie stay as the application sent them.
    ref->stackID = d->sessions[found].stackID;
    forward(task, sessionAddr(found));
}

// User agent indications of a running call.
void callIndication(FsmTask* task, StackData* d) {
    const auto* ref = payload<SipCallRef>(task);
    int index = -1;
    for (int i = 0; ref && i < d->sessionCount && index < 0; ++i)
        if (d->sessions[i].stackID != -1 && d->sessions[i].stackID == ref->stackID) index = i;
    // This must come before the fallback below: otherwise the end of a refused call would go to
    // the session of the last incoming call, which may still be running.
    if (index < 0 && ref && ref->stackID >= kRefusedStackBase) {
        // The end of a call refused for want of a session: no session had it.
        fsm_log(d->log, FSM_LOG_DEBUG, "SipStack() %s of refused call %d dropped", fsm_getSignalName(task->signal),
                ref->stackID);
        return;
    }
    // A message too short to hold a reference also ends up here, with ref null; hence the -1 in
    // the log.
    if (index < 0) {
        fsm_log(d->log, FSM_LOG_WARNING, "SipStack() F Unable to find session %d, will try last known wInd (%d)",
                ref ? ref->stackID : -1, d->wInd);
        index = d->wInd;
    }
    toSession(task, d, index);
}

// Turns a status and reason into the SIP status line that reports a transfer's progress. Status
// 200 with reason OK becomes "SIP/2.0 200 OK" with length 14.
void referNotifyReq(FsmTask* task, StackData* d) {
    const auto* q = payload<SipStackReferNotifyReq>(task);
    if (!q) {
        warning(d, __LINE__);
        return;
    }
    MsgBuf* buf;
    auto* f = newPayload<SipUaSipFragReq>(task, &buf);
    f->ref = q->ref;
    f->dialogRef = q->dialogRef;
    char reason[SIPSTACK_TEXT];
    copyText(reason, sizeof reason, q->reason);
    snprintf(f->text, sizeof f->text, "SIP/2.0 %d %s", q->status, reason);
    // Measured on the finished text: snprintf cuts to the size of the field but returns the uncut
    // length, which could be more than the field holds.
    f->length = int32_t(strlen(f->text));
    f->status = q->status;
    fsm_log(d->log, FSM_LOG_DEBUG, "SipStack() Transfer Notify originating dialog ref=%d. userID=%d and stackID=%d",
            q->dialogRef, q->ref.userID, q->ref.stackID);
    send(task, SIPUA_SipFrag_Req, d->uaAddr, buf);
}

void registerReq(FsmTask* task, StackData* d, bool forceWait) {
    auto* q = payload<SipUaRegisterReq>(task);
    if (!q) {
        warning(d, __LINE__);
        return;
    }
    // States that are not ready always set the flag. In Ready a nonzero value from the caller is
    // kept, and a 0 is replaced by configPending: with a configuration put off because of a call,
    // the registration waits for it as well.
    if (forceWait)
        q->waitForNewConfig = 1;
    else if (q->waitForNewConfig == 0)
        q->waitForNewConfig = d->configPending;
    forward(task, d->uaAddr);
}

// ---- events -----------------------------------------------------------------------------------

void subscribeReq(FsmTask* task, StackData* d) {
    const auto* q = payload<SipStackSubscribeReq>(task);
    if (!q) {
        warning(d, __LINE__);
        return;
    }
    // Set before the request goes out, since eventResult and the event indications are sent to
    // this address.
    d->eventUser = task->sender;
    fsm_log(d->log, FSM_LOG_DEBUG,
            "SipStack() SipStack_Ready_doSIPSubscribeReq\n                   To-URI: %s\n                   From-URI: "
            "%s\n                   Event: \"%s\"",
            q->urls.toUri, q->urls.fromUri, q->event);
    MsgBuf* buf;
    auto* r = newPayload<SipEvSubscribeReq>(task, &buf);
    // The request goes out with userID 0; the caller's reference travels in stackID and cookie
    // alone. eventResult copies all three back from whatever the answer holds.
    r->userID = 0;
    r->stackID = q->ref.stackID;
    r->cookie = q->ref.cookie;
    copyText(r->event, sizeof r->event, q->event);
    r->expires = q->expires;
    r->delay = q->delay;
    r->flags[0] = q->flag1;
    r->flags[1] = q->flag2;
    r->urls = q->urls;
    SipBody_copy(&r->body, &q->body);
    send(task, SipEvNotify_Subscribe_Req, d->evAddr, buf);
}

// Unlike a subscribe or publish request, this leaves eventUser as it is.
void notifyReq(FsmTask* task, StackData* d) {
    const auto* q = payload<SipStackNotifyReq>(task);
    if (!q) {
        warning(d, __LINE__);
        return;
    }
    MsgBuf* buf;
    auto* r = newPayload<SipEvNotifyReq>(task, &buf);
    copyText(r->text, sizeof r->text, q->text);
    SipBody_copy(&r->body, &q->body);
    fsm_log(d->log, FSM_LOG_DEBUG, "SipStack_Ready_doSIPNotifyReq - sending Notify \n");
    send(task, SipEvNotify_Notify_Req, d->evAddr, buf);
}

void publishReq(FsmTask* task, StackData* d) {
    const auto* q = payload<SipStackPublishReq>(task);
    if (!q) {
        warning(d, __LINE__);
        return;
    }
    d->eventUser = task->sender;
    MsgBuf* buf;
    auto* r = newPayload<SipEvPublishReq>(task, &buf);
    r->cookie = q->cookie;
    copyText(r->event, sizeof r->event, q->event);
    SipBody_copy(&r->body, &q->body);
    r->urls = q->urls;
    r->expires = q->expires;
    send(task, SipEvNotify_Publish_Req, d->evAddr, buf);
}

// Called from Common, so it works outside Ready too. It does not touch eventUser, so the
// confirmation goes to whoever last subscribed or published.
void unSubscribeReq(FsmTask* task, StackData* d) {
    const auto* q = payload<SipStackUnSubscribeReq>(task);
    if (!q) {
        warning(d, __LINE__);
        return;
    }
    MsgBuf* buf;
    auto* r = newPayload<SipEvUnSubscribeReq>(task, &buf);
    copyText(r->event, sizeof r->event, q->event);
    r->urls = q->urls;
    send(task, SipEvNotify_Un_Subscribe_Req, d->evAddr, buf);
}

void sendEventReq(FsmTask* task, StackData* d) {
    const auto* q = payload<SipStackSendEventReq>(task);
    // Starting empty lets a missing or short payload take the same way out as an empty event name:
    // logged and dropped.
    char event[255] = "";
    if (q) copyText(event, 255, q->event);
    // An empty package is the application's fault: refused, nothing changes.
    if (!event[0]) {
        fsm_log(d->log, FSM_LOG_WARNING, "SipStack() SIP_Subscribe_Send_Event_Req without event package; refused");
        return;
    }
    MsgBuf* buf;
    auto* r = newPayload<SipEvSendEventReq>(task, &buf);
    copyText(r->event, sizeof r->event, event);
    send(task, SipEvNotify_Subscribe_Send_Event_Req, d->evAddr, buf);
}

// Turns answers of the event side into the stack's own signals for eventUser. A case that succeeds
// returns; one whose payload is too short breaks out to the warning at the end, and the
// application gets no answer.
void eventResult(FsmTask* task, StackData* d) {
    MsgBuf* buf;
    switch (task->signal) {
    case SipEvNotify_Subscribe_Cnf: {
        const auto* in = payload<SipEvSubscribeCnf>(task);
        if (!in) break;
        auto* o = newPayload<SipStackSubscribeCnf>(task, &buf);
        o->userID = in->userID;
        o->stackID = in->stackID;
        o->cookie = in->cookie;
        o->localAddr = in->localAddr;
        o->remoteAddr = in->remoteAddr;
        o->bSecure = in->bSecure;
        copyText(o->toUri, sizeof o->toUri, in->toUri);
        send(task, SIP_Subscribe_Cnf, d->eventUser, buf);
        return;
    }
    case SipEvNotify_Subscribe_Rej: {
        const auto* in = payload<SipEvSubscribeRej>(task);
        if (!in) break;
        auto* o = newPayload<SipStackSubscribeRej>(task, &buf);
        o->status = in->status;
        copyText(o->reason, 100, in->reason);
        o->userID = in->userID;
        o->stackID = in->stackID;
        o->cookie = in->cookie;
        copyText(o->toUri, sizeof o->toUri, in->toUri);
        send(task, SIP_Subscribe_Rej, d->eventUser, buf);
        return;
    }
    case SipEvNotify_Un_Subscribe_Cnf: {
        // The only case that does not look at the incoming payload, so it confirms whatever the
        // message holds.
        auto* o = newPayload<SipStackUnSubscribeCnf>(task, &buf);
        o->value = 0;
        send(task, SIP_Un_Subscribe_Cnf, d->eventUser, buf);
        return;
    }
    case SipEvNotify_Publish_Cnf: {
        const auto* in = payload<SipEvPublishCnf>(task);
        if (!in) break;
        auto* o = newPayload<SipStackPublishCnf>(task, &buf);
        o->cookie = in->cookie;
        send(task, SIP_Publish_Cnf, d->eventUser, buf);
        return;
    }
    case SipEvNotify_Publish_Rej: {
        const auto* in = payload<SipEvPublishRej>(task);
        if (!in) break;
        auto* o = newPayload<SipStackPublishRej>(task, &buf);
        o->cookie = in->cookie;
        copyText(o->reason, 255, in->reason);
        o->status = in->status;
        send(task, SIP_Publish_Rej, d->eventUser, buf);
        return;
    }
    default: return;
    }
    warning(d, __LINE__);
}

// Returns false only for signals it does not know, which Ready then gives to Common. A known
// signal with a bad payload still counts as handled, so it is logged once and not reported as
// unexpected too.
bool readyEvent(FsmTask* task, StackData* d) {
    MsgBuf* buf;
    switch (task->signal) {
    case SIP_Subscribe_Req: subscribeReq(task, d); return true;
    case SIP_Subscribe_Res: forward(task, d->evAddr); return true;
    case SIP_Notify_Req: notifyReq(task, d); return true;
    case SIP_Publish_Req: publishReq(task, d); return true;
    case SipEvNotify_Event_Cap_Ind: {
        const auto* in = payload<SipEvNotifyEventCapInd>(task);
        if (!in) break;
        auto* o = newPayload<SipStackEventCapInd>(task, &buf);
        copyText(o->uri, SIPEVCAP_FROM_TEXT, in->from);
        o->zero = in->zero;
        o->source = in->source;
        // Copies the smaller of the two array sizes, so neither is overrun if one is changed. Any
        // rest of the target stays 0 from newPayload.
        memcpy(o->events, in->events, sizeof o->events < sizeof in->events ? sizeof o->events : sizeof in->events);
        o->count = in->count;
        send(task, SIP_Event_Cap_Ind, d->eventUser, buf);
        return true;
    }
    case SipEvNotify_Event_Ind: {
        const auto* in = payload<SipEvEventInd>(task);
        if (!in) break;
        auto* o = newPayload<SipStackEventInd>(task, &buf);
        copyText(o->body, sizeof o->body, in->body);
        // Taken after the copy, so it fits the body as delivered even when copyText had to cut it.
        o->bodyLength = int32_t(strlen(o->body));
        copyText(o->event, sizeof o->event, in->event);
        copyText(o->subscriptionState, sizeof o->subscriptionState, in->subscriptionState);
        o->userID = in->userID;
        o->stackID = in->stackID;
        o->cookie = in->cookie;
        copyText(o->callInfo, sizeof o->callInfo, in->callInfo);
        copyText(o->boundary, sizeof o->boundary, in->boundary);
        o->extra = nullptr;
        send(task, SIP_Event_Ind, d->eventUser, buf);
        return true;
    }
    case SipEvNotify_Subscribe_Ind: {
        const auto* in = payload<SipEvSubscribeInd>(task);
        if (!in) break;
        auto* o = newPayload<SipStackSubscribeInd>(task, &buf);
        copyText(o->body, sizeof o->body, in->body);
        copyText(o->event, sizeof o->event, in->event);
        copyText(o->fromUri, sizeof o->fromUri, in->fromUri);
        copyText(o->requestUri, sizeof o->requestUri, in->requestUri);
        copyText(o->callId, sizeof o->callId, in->callId);
        // A subscription from outside goes to the user that configured the stack, not to
        // eventUser, who gets the results of its own requests.
        send(task, SIP_Subscribe_Ind, d->userAddr, buf);
        return true;
    }
    case SipEvNotify_Un_Subscribe_Ind:
        fsm_log(d->log, FSM_LOG_DEBUG, "SipStack_Ready_doSipEvNotifySubscribeInd");
        return true;
    default: return false;
    }
    warning(d, __LINE__);
    return true;
}

// ---- redirect and command line ----------------------------------------------------------------

void registerRedirect(FsmTask* task, StackData* d) {
    const auto* in = payload<SipRegisterRedirectInd>(task);
    if (!in) {
        warning(d, __LINE__);
        return;
    }
    fsm_log(d->log, FSM_LOG_DEBUG,
            "Register redirect (override was=%d) registerPROFILEIndex=%d\niRegNo=%d\n redirectUri=%s",
            d->override.overrideFlag, in->zero1, in->zero2, in->contact);
    // Stored for every server type, though only one type has it sent out at once. For the others
    // it waits in d->override until the next configuration is built.
    d->override.overrideFlag = 1;
    copyText(d->override.overrideProxy, sizeof d->override.overrideProxy, in->contact);
    if (d->stored.serverType != SIP_SERVER_TYPE_4) {
        fsm_log(d->log, FSM_LOG_DEBUG, "Register redirect has no effect for this server type");
        return;
    }
    // A full run brings the new proxy to the user agent and the sessions. When it ends, userAddr
    // gets a SIP_Config_Cnf that it did not ask for with a request of its own.
    sendConfigToUa(task, d);
}

void execCommand(FsmTask* task, StackData* d) {
    // The message is an int32 followed by the command text, so four bytes or fewer hold no
    // command. A length of 8 gives n = 4 and a text buffer of 5 bytes.
    if (!task->msg || task->msg->len <= sizeof(int32_t)) return;
    const uint32_t n = task->msg->len - uint32_t(sizeof(int32_t));
    // The extra zeroed byte ends the text, which need not be terminated in the message.
    char* text = static_cast<char*>(g_malloc0(n + 1));
    memcpy(text, static_cast<const char*>(fsm_msgData(task->msg)) + sizeof(int32_t), n);
    char* words[SIPCMD_MAX_WORDS];
    const int argc = SipCmd_split(text, words, SIPCMD_MAX_WORDS);
    // Handled here because the session table is not passed to the command handlers. The words
    // still go on to the dispatcher afterwards.
    if (argc == 1 && strcmp(words[0], "list") == 0) listSessions(d);
    SipCmd_dispatch(sipStack_cmdTable, task, &d->override, argc, words);
    g_free(text);
}

// ---- states -----------------------------------------------------------------------------------

void Common(FsmTask* task) {
    StackData* d = privOf(task);
    switch (task->signal) {
    case SIP_Reset_To_Idle_Req: startReset(task, d); return;
    // Confirmed at once, as nothing is passed to the user agent in these states. Ready catches the
    // same signal first and does forward it.
    case SIP_UnRegister_And_UnSubscribe_Req: postEmpty(task, SIP_UnRegister_And_UnSubscribe_Cnf, task->sender); return;
    case SIP_Server_Status_Ind:
    case SIP_Reg_Status_Ind:
    case SIP_Registration_Report: forward(task, d->userAddr); return;
    case SIP_Oosessioninfo_Req:
        // One requester is remembered, so the answer goes to the last one that asked.
        d->infoUser = task->sender;
        forward(task, d->infoAddr);
        return;
    case SIP_Oosessioninfo_Cnf:
    case SIP_Oosessioninfo_Rej: forward(task, d->infoUser); return;
    case SIP_Un_Subscribe_Req: unSubscribeReq(task, d); return;
    case SIP_Subscribe_Send_Event_Req: sendEventReq(task, d); return;
    case SipEvNotify_Subscribe_Cnf:
    case SipEvNotify_Subscribe_Rej:
    case SipEvNotify_Un_Subscribe_Cnf:
    case SipEvNotify_Publish_Cnf:
    case SipEvNotify_Publish_Rej: eventResult(task, d); return;
    case SIP_Register_Redirect_Ind: registerRedirect(task, d); return;
    case SIP_Log_Cmd: forward(task, FsmAddr{SPEC_SipTrnsp, 0}); return;
    case CMD_Exec_Req: execCommand(task, d); return;
    case CMD_Ignore: return;
    default: fsm_unexpectedMsg(task, task->msg);
    }
}

// Idle and the configuration waits answer a call at once and let registration wait.
bool notReady(FsmTask* task, StackData* d) {
    switch (task->signal) {
    case SIP_Invite_Req: {
        // Read only for the userID to send back; a payload too short for it is refused all the
        // same, with userID 0.
        const auto* q = payload<SipCallRef>(task);
        rejectInvite(task, d, q ? q->userID : 0, SIP_REASON_WRONG_STATE);
        return true;
    }
    case SIP_Register_Req: registerReq(task, d, true); return true;
    default: return false;
    }
}

void Idle(FsmTask* task) {
    StackData* d = privOf(task);
    switch (task->signal) {
    case SIP_Config_Req: idleConfigReq(task, d); return;
    // Already idle, so it is confirmed to the sender directly; userAddr may not be set yet.
    case SIP_Reset_To_Idle_Req: postEmpty(task, SIP_Reset_To_Idle_Cnf, task->sender); return;
    default:
        if (!notReady(task, d)) Common(task);
    }
}

void WaitUaIdle(FsmTask* task) {
    StackData* d = privOf(task);
    switch (task->signal) {
    case SIP_Reset_To_Idle_Cnf: uaIdle(task, d); return;
    // Dropped without a word while the reset runs, where Common would report it as unexpected.
    case SIP_Subscribe_Req: return;
    default: Common(task);
    }
}

void WaitSessionIdle(FsmTask* task) {
    StackData* d = privOf(task);
    switch (task->signal) {
    case SIP_Reset_To_Idle_Cnf: sessionIdle(task, d); return;
    default: Common(task);
    }
}

// Shared by the two configuration waits. False means the signal was not taken and Common must see
// it.
bool configWait(FsmTask* task, StackData* d) {
    switch (task->signal) {
    // A second configuration during a run is refused and not merged, so the user agent and all
    // sessions get the same values. The refusal goes to userAddr, not to the sender.
    case SIP_Config_Req: postEmpty(task, SIP_Config_Rej, d->userAddr); return true;
    case SIP_Bye_Res: return true;
    default: return notReady(task, d);
    }
}

void WaitUaCfg(FsmTask* task) {
    StackData* d = privOf(task);
    switch (task->signal) {
    case SIP_Config_Cnf: uaConfigured(task, d); return;
    case SIP_Config_Rej:
        fsm_log(d->log, FSM_LOG_WARNING, "SipStack() F SIP UA configuration failed");
        postEmpty(task, SIP_Config_Rej, d->userAddr);
        setState(d, Idle);
        return;
    default:
        if (!configWait(task, d)) Common(task);
    }
}

void WaitSessionCfg(FsmTask* task) {
    StackData* d = privOf(task);
    switch (task->signal) {
    case SIP_Config_Cnf: sessionConfigured(task, d); return;
    // One refusal ends the whole run, without waiting for the other sessions. Their late answers
    // arrive in Idle and end in Common as unexpected; they are not counted towards a later run,
    // because uaConfigured starts again from 0.
    case SIP_Config_Rej:
        setState(d, Idle);
        fsm_log(d->log, FSM_LOG_WARNING, "SipStack() F SIP Session configuration failed");
        postEmpty(task, SIP_Config_Rej, d->userAddr);
        return;
    default:
        if (!configWait(task, d)) Common(task);
    }
}

// The only state that takes calls. Requests from the application are matched by callRequest,
// indications from the user agent by callIndication, and most results pass through unchanged to
// userAddr.
void Ready(FsmTask* task) {
    StackData* d = privOf(task);
    switch (task->signal) {
    case SIP_Config_Req: readyConfigReq(task, d); return;
    case SIPSession_Release: sessionReleased(task, d); return;
    case SIP_Invite_Req: inviteReq(task, d); return;
    case SIPUA_Invite_Ind: inviteInd(task, d); return;
    case SIP_Invite_Res: inviteRes(task, d); return;

    case SIP_Bye_Req:
    case SIP_Alert_Req:
    case SIP_Invite_Dny:
    case SIP_Refer_Req:
    case SIP_Refer_Res:
    case SIP_Refer_Dny:
    case SIP_Invite_Cnf_Ack:
    case SIP_Update_Req:
    case SIP_Update_Cnf_Ack:
    case SIP_Info_Req:
    case SIP_Info_Res:
    case SIP_Info_Dny:
    case SIP_Update_Dny:
    case SIP_Update_Res: callRequest(task, d); return;

    case SIPUA_Invite_Cnf:
    case SIPUA_Invite_Rej:
    case SIPUA_Invite_Res_Ack:
    case SIPUA_Refer_Cnf:
    case SIPUA_Refer_Rej:
    case SIPUA_Refer_Ind:
    case SIPUA_NotifyRefer_Ind:
    case SIPUA_Prov_Ind:
    case SIPUA_Bye_Cnf:
    case SIPUA_Bye_Ind:
    case SIPUA_Internal_Exception:
    case SIPUA_Term_Ind:
    case SIPUA_Update_Ind:
    case SIPUA_Update_Res_Ack:
    case SIPUA_Update_Cnf:
    case SIPUA_Update_Rej:
    case SIPUA_Info_Cnf:
    case SIPUA_Info_Rej:
    case SIPUA_Info_Ind:
    case SIPUA_Update_Req_Ind: callIndication(task, d); return;

    case SIP_UnRegister_And_UnSubscribe_Req:
    case SIP_Message_Req:
    case SIP_Message_Res:
    case SIP_Message_Dny:
    case SIP_Register_Res:
    case SIP_Options_Req: forward(task, d->uaAddr); return;

    case SIP_UnRegister_And_UnSubscribe_Cnf:
    case SIP_Invite_Res_Ack:
    case SIP_Refer_Start_Ind:
    case SIP_NotifyRefer_Ind:
    case SIP_Update_Rej:
    case SIP_Update_Cnf:
    case SIP_Prov_Ind:
    case SIP_Invite_Cnf:
    case SIP_Invite_Ind:
    case SIP_Invite_Rej:
    case SIP_Invite_Redirected:
    case SIP_Bye_Ind:
    case SIP_Internal_Exception:
    case SIP_Bye_Cnf:
    case SIP_Refer_Cnf:
    case SIP_Refer_Rej:
    case SIP_Refer_Ind:
    case SIP_Update_Ind:
    case SIP_Update_Req_Ind:
    case SIP_Update_Res_Ack:
    case SIP_Info_Cnf:
    case SIP_Info_Rej:
    case SIP_Info_Ind:
    case SIP_Options_Cnf:
    case SIP_Options_Rej:
    case SIP_Message_Cnf:
    case SIP_Message_Rej:
    case SIP_Message_Ind:
    case SIP_Register_Ind: forward(task, d->userAddr); return;

    case SIP_Register_Req: registerReq(task, d, false); return;
    // Goes straight to the user agent, past the session. A new message is needed because forward
    // would keep the old signal, and this one changes to SIPUA_Bye_Res; fields other than ref stay
    // 0.
    case SIP_Bye_Res: {
        const auto* q = payload<SipCallRef>(task);
        if (!q) return warning(d, __LINE__);
        MsgBuf* buf;
        auto* r = newPayload<SipDialogCallRefSecureMsg>(task, &buf);
        r->ref = *q;
        send(task, SIPUA_Bye_Res, d->uaAddr, buf);
        return;
    }
    case SIP_Options_Res: {
        const auto* q = payload<SipStackOptionsRes>(task);
        if (!q) return warning(d, __LINE__);
        MsgBuf* buf;
        auto* r = newPayload<SipStackOptionsRes>(task, &buf);
        r->ref = q->ref;
        SipBody_copy(&r->body, &q->body);
        send(task, SIPUA_Options_Res, d->uaAddr, buf);
        return;
    }
    case SIPUA_Options_Ind: {
        const auto* q = payload<SipCallRef>(task);
        if (!q) return warning(d, __LINE__);
        MsgBuf* buf;
        auto* r = newPayload<SipSessRefMsg>(task, &buf);
        r->ref = *q;
        send(task, SIP_Options_Ind, d->userAddr, buf);
        return;
    }
    case SIP_ReferNotify_Req: referNotifyReq(task, d); return;
    case SIP_Service_Req:
    case SIP_Service_Res:
    case SIP_Service_Dny: forward(task, FsmAddr{SPEC_SipService, 0}); return;
    case SIP_Service_Cnf:
    case SIP_Service_Rej:
    case SIP_Service_Ind:
        if (!isSet(d->presenceUser)) {
            fsm_log(d->log, FSM_LOG_WARNING, "SipStack() SIP throwing away signaling to un-configured presence fsm");
            return;
        }
        forward(task, d->presenceUser);
        return;
    default:
        if (!readyEvent(task, d)) Common(task);
    }
}

void construct(FsmTask* task) {
    auto* d = static_cast<StackData*>(g_malloc0(sizeof(StackData)));
    d->self = task->self;
    d->state = Idle;
    d->log = fsm_getLogModule("SipStack");
    d->evAddr = FsmAddr{SPEC_SipEvNotify, 0};
    d->uaAddr = FsmAddr{SPEC_SipUa, 0};
    d->userAddr = kUnset;
    d->infoAddr = FsmAddr{SPEC_SipOoSessionInfo, 0};
    d->infoUser = kUnset;
    // Gives event indications a receiver before anyone has subscribed or published; the first such
    // request replaces it.
    d->eventUser = FsmAddr{SPEC_HQFSM, 0};
    d->presenceUser = kUnset;
    d->sessionCount = int32_t(sys_getIndCount(SPEC_SipSession));
    if (d->sessionCount < 0) d->sessionCount = 0;
    // The extra entry is never used. It keeps the size above zero when there are no sessions, as
    // g_malloc0 returns null for 0 bytes.
    d->sessions = static_cast<SessionEntry*>(g_malloc0(sizeof(SessionEntry) * size_t(d->sessionCount + 1)));
    resetTable(d);
    task->privData = d;
}

// The table goes before the block that points to it. privData is cleared so that a second call
// finds null and returns.
void destruct(FsmTask* task) {
    StackData* d = privOf(task);
    if (!d) return;
    g_free(d->sessions);
    g_free(d);
    task->privData = nullptr;
}

const char* stateName(int index) { return fsm_stateTableName(kStates, kStateCount, index); }
int stateIndex(const char* name) { return fsm_stateTableIndex(kStates, kStateCount, name); }
int stateCurrent(const void* priv) { return fsm_stateTableCurrent(kStates, kStateCount, priv); }
void stateSet(void* priv, int index) { fsm_stateTableSet(kStates, kStateCount, priv, index); }

}  // namespace

// Filled by position, so the order must follow the members of SPEC_DESC. Incoming messages run
// through fsm_runStateJob, which calls the state function held in the private data.
const SPEC_DESC SipStack_specDesc = {fsm_runStateJob, construct,    destruct, stateName,
                                     stateIndex,      stateCurrent, stateSet};
