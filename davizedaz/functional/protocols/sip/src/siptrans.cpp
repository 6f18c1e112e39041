// One SIP transaction per instance: the INVITE and non-INVITE client and
// server machines with their retransmission and time-out timers. The layer
// picks the instance and feeds it; the transport sends for it; the user hears
// from it with SIPTrans_ signals.
#include <glib.h>

#include <cstring>

#include "sip/sipmodule.h"
#include "sip/siptrans.h"
#include "siptranspriv.h"
#include "sipfsmhelpers.h"

namespace {

using sipspecies::newBuf;
using sipspecies::nextTimerValue;
using sipspecies::payload;
using sipspecies::post;
using sipspecies::stopValuedTimer;

// Everything one transaction remembers between messages. The instance is reused: configure fills
// the three peer addresses once, and resetData clears the per-transaction part each time the
// machine returns to Idle. A state function runs for one message, reads and changes this data,
// posts its output and picks the next state with setState.
struct SipTransData {
    FsmStateJob state;  // first: the runtime's generic state operations read it
    LogModule* log;
    FsmAddr self;
    // Decides whether this side must repeat messages itself and linger for duplicates. A client
    // sets it from the address the transport reports after the send, a server from the top Via of
    // the request.
    uint8_t bReliable;
    // What resend repeats. For a client it is the request until sendAck replaces it with the ACK;
    // for a server it is the latest response. bHaveLastMsg tells whether it holds anything.
    SipMsg LastMsg;
    uint8_t bHaveLastMsg;
    NetAddr DestAddr;
    // Shared slot: besides the resend interval it also runs the waits in the Completed and
    // Confirmed states. The signal given to startRetrans tells them apart, and starting one
    // replaces the other.
    uint32_t RetransTimer;
    // Overall limit on the current phase. It always fires as SIP_Transaction_Timeout; only its
    // length differs from state to state.
    uint32_t TransTimer;
    // The user's own handle for the transaction. A client gets it with the request; a server has
    // -1 until the user's first response brings it.
    int32_t iUserRef;
    // Number of resends so far. It sets the next interval, travels with each send, and also stops
    // socketException from retrying a closed connection twice.
    uint8_t bRetransCount;
    int32_t iTransId;
    uint8_t bSecure;
    int32_t iProfile;
    FsmAddr UserAddr;
    FsmAddr TransportAddr;
    FsmAddr TrLayAddr;
    // Each timer carries a value of its own, so that one stopped after it
    // fired (its message already queued) is recognised and dropped.
    uint32_t timerSeq;
    // Value of the timer now running in the matching slot. Zero means none is running, so
    // staleTimer refuses a zero payload.
    uint32_t retransValue;
    uint32_t transValue;
};

void Common(FsmTask* task);
void Created(FsmTask* task);
void Terminated(FsmTask* task);
void Idle(FsmTask* task);
void ClientInviteSend(FsmTask* task);
void ClientInviteCalling(FsmTask* task);
void ClientInviteProceeding(FsmTask* task);
void ClientInviteCompleted(FsmTask* task);
void ClientRegularSend(FsmTask* task);
void ClientRegularTrying(FsmTask* task);
void ClientRegularProceeding(FsmTask* task);
void ClientRegularCompleted(FsmTask* task);
void ServerInviteProceedingNoProv(FsmTask* task);
void ServerInviteProceeding(FsmTask* task);
void ServerInviteTrnsp2xx(FsmTask* task);
void ServerInviteTrnsp3456(FsmTask* task);
void ServerInviteCompleted(FsmTask* task);
void ServerInviteConfirmed(FsmTask* task);
void ServerRegularTrying(FsmTask* task);
void ServerRegularTrnsp1xx(FsmTask* task);
void ServerRegularTrnsp23456(FsmTask* task);
void ServerRegularProceeding(FsmTask* task);
void ServerRegularCompleted(FsmTask* task);

// Both setState and the species operations at the end work from this table, so a new state needs a
// row here as well as its function. The number in each row equals its position, 0 to 22. Common is
// the fallback the other functions call; no code here enters it as a state.
const FsmStateRow kStates[] = {
    {0, "Common", Common},
    {1, "Created", Created},
    {2, "Terminated", Terminated},
    {3, "Idle", Idle},
    {4, "Client_Invite_Send", ClientInviteSend},
    {5, "Client_Invite_Calling", ClientInviteCalling},
    {6, "Client_Invite_Proceeding", ClientInviteProceeding},
    {7, "Client_Invite_Completed", ClientInviteCompleted},
    {8, "Client_Regular_Send", ClientRegularSend},
    {9, "Client_Regular_Trying", ClientRegularTrying},
    {10, "Client_Regular_Proceeding", ClientRegularProceeding},
    {11, "Client_Regular_Completed", ClientRegularCompleted},
    {12, "Server_Invite_Proceeding_NoProv", ServerInviteProceedingNoProv},
    {13, "Server_Invite_Proceeding", ServerInviteProceeding},
    {14, "Server_Invite_Trnsp2xx", ServerInviteTrnsp2xx},
    {15, "Server_Invite_Trnsp3456", ServerInviteTrnsp3456},
    {16, "Server_Invite_Completed", ServerInviteCompleted},
    {17, "Server_Invite_Confirmed", ServerInviteConfirmed},
    {18, "Server_Regular_Trying", ServerRegularTrying},
    {19, "Server_Regular_Trnsp1xx", ServerRegularTrnsp1xx},
    {20, "Server_Regular_Trnsp23456", ServerRegularTrnsp23456},
    {21, "Server_Regular_Proceeding", ServerRegularProceeding},
    {22, "Server_Regular_Completed", ServerRegularCompleted},
};
constexpr int kStateCount = int(sizeof kStates / sizeof kStates[0]);

SipTransData* privOf(FsmTask* task) { return static_cast<SipTransData*>(task->privData); }

void setState(SipTransData* p, FsmStateJob next) {
    fsm_stateTableEnter(kStates, kStateCount, p->self, &p->state, next);
}

// ---- timers -----------------------------------------------------------------------------------

void stopRetrans(FsmTask* task, SipTransData* p) { stopValuedTimer(task, p->RetransTimer, p->retransValue); }

void stopTrans(FsmTask* task, SipTransData* p) { stopValuedTimer(task, p->TransTimer, p->transValue); }

void stopBoth(FsmTask* task, SipTransData* p) {
    stopRetrans(task, p);
    stopTrans(task, p);
}

// The old timer is stopped before its id and value are overwritten; otherwise it could no longer
// be cancelled. The fresh value makes a message already queued by the old timer fail the
// comparison in staleTimer.
void startRetrans(FsmTask* task, SipTransData* p, uint32_t ms, uint32_t signal) {
    stopRetrans(task, p);
    p->retransValue = nextTimerValue(p->timerSeq);
    p->RetransTimer = fsm_startTimer(task, ms, signal, p->retransValue);
}

void startTrans(FsmTask* task, SipTransData* p, uint32_t ms) {
    stopTrans(task, p);
    p->transValue = nextTimerValue(p->timerSeq);
    p->TransTimer = fsm_startTimer(task, ms, SIP_Transaction_Timeout, p->transValue);
}

// T1 doubled once per resend. If T1 is 500 ms, counts 0, 1, 2 and 3 give 500, 1000, 2000 and 4000
// ms. The shift is done in 64 bits and limited to 31, and a result beyond 32 bits becomes the
// largest 32-bit value; with that T1 this begins at count 24.
uint32_t doubledInterval(const SipTransData* p) {
    const unsigned shift = p->bRetransCount < 31 ? p->bRetransCount : 31;
    const uint64_t ms = uint64_t(SIPTRANS_T1_MS) << shift;
    return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ms);
}

// The same doubling with T2 as ceiling, for non-INVITE requests and final INVITE answers. With T1
// at 500 ms and T2 at 4000 ms the intervals run 500, 1000, 2000, 4000, 4000.
uint32_t cappedInterval(const SipTransData* p) {
    const uint32_t d = doubledInterval(p);
    return d < SIPTRANS_T2_MS ? d : SIPTRANS_T2_MS;
}

bool isTimerSignal(uint32_t signal) {
    return signal == SIP_Retrans_Timeout || signal == SIP_Transaction_Timeout || signal == SIP_Completed_Timeout ||
           signal == SIP_Confirmed_Timeout;
}

// True for a timer message that no longer belongs to a running timer.
bool staleTimer(FsmTask* task, SipTransData* p) {
    // Messages that are not timers are never stale, so each state can call this first whatever
    // arrived.
    if (!isTimerSignal(task->signal)) return false;
    const auto* value = payload<uint32_t>(task);
    // A match means the timer has just fired, so its slot is emptied here and later stops find
    // nothing running. This makes the check one-shot: a second call for the same message finds no
    // match and returns true.
    if (value && *value != 0 && *value == p->retransValue) {
        p->RetransTimer = 0;
        p->retransValue = 0;
        return false;
    }
    if (value && *value != 0 && *value == p->transValue) {
        p->TransTimer = 0;
        p->transValue = 0;
        return false;
    }
    fsm_log(p->log, FSM_LOG_DEBUG, "SipTrans(%d) dropping a stopped timer's %s", int(p->self.instance),
            fsm_getSignalName(task->signal));
    return true;
}

// ---- sending ----------------------------------------------------------------------------------

void send(FsmTask* task, SipTransData* p, const SipMsg* m) {
    // The transport answers with SipTrnsp_Send_Msg_Cnf, SipTrnsp_Send_Msg_Rej or later
    // SipTrnsp_Msg_Excpt. Resend timers are armed on the confirmation, not here, so the interval
    // counts from the moment the transport has dealt with the message.
    SipTrnspSendMsgReq* r;
    MsgBuf* buf = newBuf(task, &r);
    r->iTransId = p->iTransId;
    r->iUserRef = p->iUserRef;
    r->bRetransCount = p->bRetransCount;
    r->bSecure = p->bSecure;
    SipMsg_copy(&r->Msg, m);
    r->iProfile = p->iProfile;
    post(task, SipTrnsp_Send_Msg_Req, p->TransportAddr, buf);
}

void keep(SipTransData* p, const SipMsg* m) {
    SipMsg_copy(&p->LastMsg, m);
    p->bHaveLastMsg = 1;
}

// A client should be repeating a request and a server a response. A mismatch is only logged and
// the message still goes out; with nothing kept, nothing is sent.
void resend(FsmTask* task, SipTransData* p, bool clientSide) {
    if (!p->bHaveLastMsg || SipMsg_isRequest(&p->LastMsg) != clientSide)
        fsm_log(p->log, FSM_LOG_WARNING, "SipTrans(%d) resending a message of the wrong kind", int(p->self.instance));
    if (p->bHaveLastMsg) send(task, p, &p->LastMsg);
}

// Ends the transaction towards the layer and the transport, but tells the user nothing; callers
// that owe the user an error call reject first. The instance then stays in Terminated until the
// layer answers with SIPTrans_Term_Res, so it is not reused while late messages for it may still
// arrive.
void terminate(FsmTask* task, SipTransData* p) {
    stopBoth(task, p);
    SipTransTerm* t;
    MsgBuf* buf = newBuf(task, &t);
    t->iTransId = p->iTransId;
    post(task, SIPTrans_Term_Ind, p->TrLayAddr, buf);
    buf = newBuf(task, &t);
    t->iTransId = p->iTransId;
    post(task, SipTrnsp_Trans_Term_Req, p->TransportAddr, buf);
    setState(p, Terminated);
}

// Reports a failure to the user without changing state or timers. A null address is sent as an
// initialised empty one, so the receiver always finds the field set.
void reject(FsmTask* task, SipTransData* p, int code, const NetAddr* addr) {
    SipTransRej* r;
    MsgBuf* buf = newBuf(task, &r);
    r->iTransId = p->iTransId;
    r->iUserRef = p->iUserRef;
    r->iException = code;
    if (addr)
        NetAddr_copy(&r->Addr, addr);
    else
        NetAddr_init(&r->Addr);
    post(task, SIPTrans_Rej, p->UserAddr, buf);
}

// To the user: a SipTransUserMsg built from a received SipTransMsg.
void toUser(FsmTask* task, SipTransData* p, uint32_t signal, const SipTransMsg* in, int32_t transId, int32_t userRef) {
    SipTransUserMsg* u;
    MsgBuf* buf = newBuf(task, &u);
    u->iTransId = transId;
    u->iUserRef = userRef;
    NetAddr_copy(&u->RemoteAddr, &in->RemoteAddr);
    NetAddr_copy(&u->LocalAddr, &in->LocalAddr);
    SipMsg_copy(&u->Msg, &in->Msg);
    u->bSecure = in->bSecure;
    u->bTlsVerified = in->bTlsVerified;
    u->iProfile = in->iProfile;
    post(task, signal, p->UserAddr, buf);
}

// A 401 or 407 goes up as a challenge with the original request beside the answer, so the user has
// both for building a request with credentials. The request is read from LastMsg, so this must run
// before sendAck overwrites it.
void report(FsmTask* task, SipTransData* p, const SipTransMsg* in) {
    const uint16_t status = SipMsg_getStatusCode(&in->Msg);
    if (status == 401 || status == 407) {
        SipTransAuthChallenge* c;
        MsgBuf* buf = newBuf(task, &c);
        c->iTransId = p->iTransId;
        c->iUserRef = p->iUserRef;
        NetAddr_copy(&c->RemoteAddr, &in->RemoteAddr);
        SipMsg_copy(&c->Request, &p->LastMsg);
        SipMsg_copy(&c->Response, &in->Msg);
        post(task, SIPTrans_Auth_Challenge, p->UserAddr, buf);
        return;
    }
    toUser(task, p, SIPTrans_Cnf, in, p->iTransId, p->iUserRef);
}

// The ACK of a final non-2xx answer: built from the INVITE, To from the answer.
void sendAck(FsmTask* task, SipTransData* p, const SipMsg* response) {
    const SipMsg* invite = &p->LastMsg;
    if (!SipMsg_isRequest(invite) || SipMsg_getMethod(invite) != SIPMETHOD_INVITE)
        fsm_log(p->log, FSM_LOG_WARNING, "SipTrans(%d) the last message is no INVITE", int(p->self.instance));
    // The ACK is built in its own memory because invite points at LastMsg, and keep overwrites
    // that only once every header has been copied from it.
    SipMsg* ack = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SipMsg_initRequest(ack);
    SipMsg_setMethod(ack, SIPMETHOD_ACK);
    if (SipMsg_isRequest(invite)) SipMsg_copyRequestUrl(ack, invite);
    SipMsg_copyHeader(ack, invite, SIPHDR_FROM);
    SipMsg_copyHeader(ack, invite, SIPHDR_CALL_ID);
    SipMsg_copyHeader(ack, invite, SIPHDR_ROUTE);
    // The answer's To is used because it can carry the tag added by the other side, which the
    // INVITE lacks.
    SipMsg_copyHeader(ack, response, SIPHDR_TO);
    // Only the topmost Via is taken. Its branch is that of the INVITE, which lets the server match
    // this ACK to the same transaction.
    if (SipMsg_numVia(invite) > 0) SipMsg_copyHeaderEntry(ack, invite, SIPHDR_VIA, 0);
    // The copied header keeps the INVITE's sequence number but also its method, so the method has
    // to be replaced after the copy.
    SipMsg_copyHeader(ack, invite, SIPHDR_CSEQ);
    SipMsg_setCSeqMethod(ack, SIPMETHOD_ACK);
    // From here on LastMsg is the ACK, which is what ClientInviteCompleted repeats when the final
    // answer arrives again.
    keep(p, ack);
    send(task, p, ack);
    g_free(ack);
}

// ---- common steps -----------------------------------------------------------------------------

void resetData(FsmTask* task, SipTransData* p) {
    stopBoth(task, p);
    p->bReliable = 1;
    p->bSecure = 0;
    p->iUserRef = -1;
    p->bRetransCount = 0;
    p->iTransId = -1;
    p->iProfile = 0;
    p->bHaveLastMsg = 0;
    SipMsg_init(&p->LastMsg, true);
    NetAddr_init(&p->DestAddr);
}

// Accepted in Created and again in Idle. A configuration that is too short is logged and leaves
// state and addresses as they were, and no SIP_Config_Cnf is sent.
void configure(FsmTask* task, SipTransData* p) {
    fsm_setLogLevel(p->log, fsm_logLevelFromTrace(task));
    const SipConfig* cfg = sipTrans_config(fsm_msgData(task->msg), task->msg->len);
    if (!cfg) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrans(%d) E configuration too short", int(p->self.instance));
        return;
    }
    p->UserAddr = sipTrans_addr(cfg->uaAddr);
    p->TransportAddr = sipTrans_addr(cfg->trnspAddr);
    p->TrLayAddr = sipTrans_addr(cfg->trLayAddr);
    setState(p, Idle);
    MsgBuf* buf = fsm_getBuf(task, 0);
    post(task, SIP_Config_Cnf, p->TrLayAddr, buf);
}

// Common start for both client kinds; Idle has already entered the matching Send state. The
// request is kept before it is sent so that a resend or a challenge can use it. Timer B runs from
// here and so also covers the time the transport needs for the first send.
void startClient(FsmTask* task, SipTransData* p, const SipTransMsg* m) {
    p->bRetransCount = 0;
    p->iTransId = m->iTransId;
    p->bSecure = m->bSecure;
    p->iUserRef = m->iUserRef;
    p->iProfile = m->iProfile;
    keep(p, &m->Msg);
    startTrans(task, p, SIPTRANS_TIMER_B_MS);
    send(task, p, &m->Msg);
}

void startServer(FsmTask* task, SipTransData* p, const SipTransMsg* m) {
    // The top Via names the transport the request came over. TCP and TLS count as reliable; any
    // other value makes this side handle retransmissions.
    const SipTransport t = SipMsg_getViaTransport(&m->Msg, 0);
    p->bReliable = (t == SIP_TRANSPORT_TCP || t == SIP_TRANSPORT_TLS) ? 1 : 0;
    p->bRetransCount = 0;
    p->iTransId = m->iTransId;
    p->bSecure = m->bSecure;
    p->iUserRef = -1;
    toUser(task, p, SIPTrans_Ind, m, p->iTransId, -1);
}

// Sends the user's response and learns the user reference from it, so later rejects can name it. A
// reference of -1 is logged, yet the response still goes out. Callers keep the message afterwards
// for repeats.
void respond(FsmTask* task, SipTransData* p, const SipTransMsg* m) {
    if (m->iUserRef == -1)
        fsm_log(p->log, FSM_LOG_WARNING, "SipTrans(%d) response without user reference", int(p->self.instance));
    p->iUserRef = m->iUserRef;
    p->iProfile = m->iProfile;
    send(task, p, &m->Msg);
}

// First confirmation of a client request. Only now is the destination known, and with it whether
// resends are needed: over an unreliable transport the first one is due after T1. Without a
// payload the stored address is left alone and judged as it stands.
void sent(FsmTask* task, SipTransData* p) {
    const auto* c = payload<SipTrnspSendMsgCnf>(task);
    if (c) NetAddr_copy(&p->DestAddr, &c->DestAddr);
    p->bReliable = NetAddr_isReliable(&p->DestAddr) ? 1 : 0;
    if (p->bReliable)
        stopRetrans(task, p);
    else
        startRetrans(task, p, SIPTRANS_T1_MS, SIP_Retrans_Timeout);
}

// Arms the next resend after a confirmed one. Each cycle is timeout, count up, resend,
// confirmation, new timer, so an INVITE with T1 at 500 ms goes out again after 500, then 1000,
// then 2000 ms.
void retransUnlessReliable(FsmTask* task, SipTransData* p, uint32_t ms) {
    if (!p->bReliable) startRetrans(task, p, ms, SIP_Retrans_Timeout);
}

void sendFailed(FsmTask* task, SipTransData* p) {
    const auto* r = payload<SipTrnspSendMsgRej>(task);
    stopRetrans(task, p);
    // Running out of DNS clients is treated as temporary. The request is tried again after the
    // current interval even on a reliable transport, while the transaction timer keeps running and
    // bounds the attempts. Any other failure, or a reject without payload, ends the transaction.
    if (r && r->iException == SIPEXC_NO_DNS_CLIENT) {
        fsm_log(p->log, FSM_LOG_INFO, "SipTrans Got an Trans Reject with exception DNS out of clients, retransmitting");
        startRetrans(task, p, doubledInterval(p), SIP_Retrans_Timeout);
        return;
    }
    stopBoth(task, p);
    reject(task, p, r ? r->iException : SIPEXC_NO_RESOURCE, r ? &r->Addr : nullptr);
    terminate(task, p);
}

void serverSendFailed(FsmTask* task, SipTransData* p) {
    const auto* r = payload<SipTrnspSendMsgRej>(task);
    reject(task, p, r ? r->iException : SIPEXC_NO_RESOURCE, r ? &r->Addr : nullptr);
    terminate(task, p);
}

// A closed connection marked for retry gets one new send of the last message. Setting the count to
// 1 records that, so a second such report, or one after ordinary resends, is ignored and the
// transaction carries on. Every other exception goes to the user and ends the transaction.
void socketException(FsmTask* task, SipTransData* p) {
    const auto* x = payload<SipTrnspSendMsgRej>(task);
    if (x && x->iException == SIPEXC_SOCKET_CLOSED && x->bRetry) {
        if (!p->bHaveLastMsg) return;
        if (p->bRetransCount != 0) {
            fsm_log(p->log, FSM_LOG_INFO, "SipTrans Got EOF, but have retransmitted already %d times, ignoring",
                    int(p->bRetransCount));
            return;
        }
        p->bRetransCount = 1;
        send(task, p, &p->LastMsg);
        return;
    }
    reject(task, p, x ? x->iException : SIPEXC_SOCKET_CLOSED, x ? &x->Addr : nullptr);
    terminate(task, p);
}

// The count goes up before the send so that the transport sees the new number and the confirmation
// computes the longer interval from it. No timer is started here.
void retransTimeout(FsmTask* task, SipTransData* p, bool clientSide) {
    ++p->bRetransCount;
    resend(task, p, clientSide);
}

void clientTimedOut(FsmTask* task, SipTransData* p) {
    stopRetrans(task, p);
    reject(task, p, SIPEXC_TIMEOUT, &p->DestAddr);
    terminate(task, p);
}

// The answer to an INVITE, in Calling or Proceeding.
void inviteResponse(FsmTask* task, SipTransData* p, const SipTransMsg* m) {
    const uint16_t status = SipMsg_getStatusCode(&m->Msg);
    if (status >= 100 && status < 200) {
        toUser(task, p, SIPTrans_Prov_Cnf, m, p->iTransId, p->iUserRef);
        setState(p, ClientInviteProceeding);
    } else if (status >= 200 && status < 300) {
        report(task, p, m);  // its ACK and retransmissions belong to the dialog
        terminate(task, p);
    } else if (status >= 300 && status < 700) {
        stopBoth(task, p);
        // Must come before sendAck: a 401 or 407 report copies the INVITE out of LastMsg.
        report(task, p, m);
        sendAck(task, p, &m->Msg);
        // A reliable transport brings no repeated answers, so the transaction can end. Otherwise
        // it stays for Timer D to acknowledge each repeat.
        if (p->bReliable) {
            terminate(task, p);
        } else {
            startRetrans(task, p, SIPTRANS_TIMER_D_MS, SIP_Completed_Timeout);
            setState(p, ClientInviteCompleted);
        }
    } else {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrans E Illegal status: %d", int(status));
    }
}

// Unlike an INVITE, a provisional answer does not stop the resend timer; in Proceeding the request
// keeps being repeated at T2. A final answer over an unreliable transport leads to Timer K, during
// which late duplicates are swallowed. An invalid status ends the transaction.
void regularResponse(FsmTask* task, SipTransData* p, const SipTransMsg* m) {
    const uint16_t status = SipMsg_getStatusCode(&m->Msg);
    if (status >= 100 && status < 200) {
        toUser(task, p, SIPTrans_Prov_Cnf, m, p->iTransId, p->iUserRef);
        setState(p, ClientRegularProceeding);
    } else if (status >= 200 && status < 700) {
        report(task, p, m);
        stopBoth(task, p);
        if (p->bReliable) {
            terminate(task, p);
        } else {
            startRetrans(task, p, SIPTRANS_TIMER_K_MS, SIP_Completed_Timeout);
            setState(p, ClientRegularCompleted);
        }
    } else {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrans E Received sip message with invalid status code %d", int(status));
        terminate(task, p);
    }
}

// A provisional response changes no state here; the transport's confirmation moves NoProv on to
// Proceeding. A 2xx starts the period in which its ACK is passed to the user. For 300 to 699 the
// timers wait until the transport confirms the first send.
void sendInviteResponse(FsmTask* task, SipTransData* p, const SipTransMsg* m) {
    respond(task, p, m);
    keep(p, &m->Msg);
    const uint16_t status = SipMsg_getStatusCode(&m->Msg);
    if (status >= 100 && status < 200) return;
    if (status >= 200 && status < 300) {
        setState(p, ServerInviteTrnsp2xx);
        startTrans(task, p, SIPTRANS_TIMER_2XX_MS);
    } else if (status >= 300 && status < 700) {
        setState(p, ServerInviteTrnsp3456);
    } else {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrans F Invalid status code %d", int(status));
    }
}

void sendRegularResponse(FsmTask* task, SipTransData* p, const SipTransMsg* m) {
    // Ends the wait for the user that Idle started when the request came in.
    stopTrans(task, p);
    respond(task, p, m);
    keep(p, &m->Msg);
    const uint16_t status = SipMsg_getStatusCode(&m->Msg);
    if (status >= 100 && status < 200)
        setState(p, ServerRegularTrnsp1xx);
    else if (status >= 200 && status < 700)
        setState(p, ServerRegularTrnsp23456);
    else
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrans F Invialid status code: %d", int(status));
}

// ---- states -----------------------------------------------------------------------------------

void Common(FsmTask* task) {
    SipTransData* p = privOf(task);
    switch (task->signal) {
    case SIP_Reset_To_Idle_Req: {
        setState(p, Idle);
        resetData(task, p);
        post(task, SIP_Reset_To_Idle_Cnf, p->TrLayAddr, fsm_getBuf(task, 0));
        return;
    }
    case SIPTrans_Canceled_Req:
    case CMD_Ignore: return;
    default:
        // This is the first stale check for Created, which does not use SIPTRANS_ENTER. For other
        // states the value was already cleared on entry, so a timer signal they leave unhandled is
        // dropped here and not reported as unexpected.
        if (isTimerSignal(task->signal) && staleTimer(task, p)) return;
        fsm_unexpectedMsg(task, task->msg);
    }
}

// Stale timers are dropped before any state looks at them.
#define SIPTRANS_ENTER(task, p)                        \
    SipTransData* p = privOf(task);                    \
    if (staleTimer(task, p)) return;                   \
    const SipTransMsg* m = payload<SipTransMsg>(task); \
    (void)m

void Created(FsmTask* task) {
    SipTransData* p = privOf(task);
    if (task->signal == SIP_Int_Config_Req)
        configure(task, p);
    else
        Common(task);
}

// Holds the instance until the layer releases it. An ACK or transport reply that crossed with the
// end is expected here and ignored.
void Terminated(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIPTrans_Term_Res:
        setState(p, Idle);
        resetData(task, p);
        return;
    case SIPTrans_Recv_Ack:
    case SipTrnsp_Send_Msg_Cnf:
    case SipTrnsp_Send_Msg_Rej:
    case SipTrnsp_Msg_Excpt: return;
    default: Common(task);
    }
}

// A request picks one of the four machines. The state is set before the start function posts
// anything. The macro reads m from any payload whatever the signal, so only cases whose signal
// carries a SipTransMsg may use it, and they check for null first.
void Idle(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIP_Int_Config_Req: configure(task, p); return;
    case SIPTrans_Send_Invite_Request:
        if (!m) break;
        setState(p, ClientInviteSend);
        startClient(task, p, m);
        return;
    case SIPTrans_Send_Regular_Request:
        if (!m) break;
        setState(p, ClientRegularSend);
        startClient(task, p, m);
        return;
    case SIPTrans_Recv_Invite_Request:
        if (!m) break;
        setState(p, ServerInviteProceedingNoProv);
        startServer(task, p, m);
        return;
    case SIPTrans_Recv_Regular_Request:
        if (!m) break;
        setState(p, ServerRegularTrying);
        startServer(task, p, m);
        startTrans(task, p, SIPTRANS_SERVER_WAIT_MS);
        return;
    default: break;
    }
    Common(task);
}

// A client request on its way out: both kinds wait the same way for the
// transport's word, and differ only in the state that follows the send.
void clientSending(FsmTask* task, FsmStateJob afterSend) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SipTrnsp_Send_Msg_Cnf:
        setState(p, afterSend);
        sent(task, p);
        return;
    case SipTrnsp_Send_Msg_Rej: sendFailed(task, p); return;
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    // Reached when sendFailed has scheduled another attempt before any send was confirmed.
    case SIP_Retrans_Timeout: retransTimeout(task, p, true); return;
    case SIP_Transaction_Timeout:
        reject(task, p, SIPEXC_TIMEOUT, &p->DestAddr);
        terminate(task, p);
        return;
    default: Common(task);
    }
}

void ClientInviteSend(FsmTask* task) { clientSending(task, ClientInviteCalling); }

void ClientInviteCalling(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    // Once the call is cancelled the resend timer is stopped; the transaction timer still ends the
    // wait.
    case SIPTrans_Canceled_Req: stopRetrans(task, p); return;
    case SIPTrans_Recv_Invite_Response:
        if (!m) break;
        // The first answer ends the resends and Timer B. The longer-lived wait must be started
        // before inviteResponse, because a final answer stops or replaces it there.
        stopBoth(task, p);
        startTrans(task, p, SIPTRANS_INVITE_ANSWERED_MS);
        inviteResponse(task, p, m);
        return;
    case SipTrnsp_Send_Msg_Cnf: retransUnlessReliable(task, p, doubledInterval(p)); return;
    case SipTrnsp_Send_Msg_Rej: sendFailed(task, p); return;
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    case SIP_Retrans_Timeout: retransTimeout(task, p, true); return;
    case SIP_Transaction_Timeout: clientTimedOut(task, p); return;
    default: break;
    }
    Common(task);
}

void ClientInviteProceeding(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    // Replaces the running limit, so a cancelled INVITE gets a fresh, separate period for its
    // final answer.
    case SIPTrans_Canceled_Req: startTrans(task, p, SIPTRANS_CANCELLED_MS); return;
    case SIPTrans_Recv_Invite_Response:
        if (!m) break;
        inviteResponse(task, p, m);
        return;
    case SipTrnsp_Send_Msg_Cnf: return;
    case SipTrnsp_Send_Msg_Rej: sendFailed(task, p); return;
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    case SIP_Transaction_Timeout:
        reject(task, p, SIPEXC_TIMEOUT, &p->DestAddr);
        terminate(task, p);
        return;
    default: break;
    }
    Common(task);
}

// Reached only over unreliable transports. The ACK is sent again only when an answer arrives
// again, never on a timer, so send confirmations need no action.
void ClientInviteCompleted(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIPTrans_Recv_Invite_Response: resend(task, p, true); return;  // the same ACK again
    case SipTrnsp_Send_Msg_Cnf:
    case SipTrnsp_Send_Msg_Rej: return;
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    case SIP_Completed_Timeout: terminate(task, p); return;
    default: Common(task);
    }
}

void ClientRegularSend(FsmTask* task) { clientSending(task, ClientRegularTrying); }

void ClientRegularTrying(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIPTrans_Recv_Regular_Response:
        if (!m) break;
        regularResponse(task, p, m);
        return;
    case SipTrnsp_Send_Msg_Cnf: retransUnlessReliable(task, p, cappedInterval(p)); return;
    case SipTrnsp_Send_Msg_Rej: sendFailed(task, p); return;
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    case SIP_Retrans_Timeout: retransTimeout(task, p, true); return;
    case SIP_Transaction_Timeout: clientTimedOut(task, p); return;
    default: break;
    }
    Common(task);
}

// Entered with the resend timer possibly still running from Trying. From the next confirmation the
// interval is a flat T2, no longer the doubling one.
void ClientRegularProceeding(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIPTrans_Recv_Regular_Response:
        if (!m) break;
        regularResponse(task, p, m);
        return;
    case SipTrnsp_Send_Msg_Cnf: retransUnlessReliable(task, p, SIPTRANS_T2_MS); return;
    case SipTrnsp_Send_Msg_Rej: sendFailed(task, p); return;
    case SIP_Retrans_Timeout: retransTimeout(task, p, true); return;
    case SIP_Transaction_Timeout: clientTimedOut(task, p); return;
    default: break;
    }
    Common(task);
}

void ClientRegularCompleted(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIPTrans_Recv_Regular_Response:
    case SipTrnsp_Msg_Excpt:
    case SipTrnsp_Send_Msg_Cnf: return;  // a resend confirmed after the answer came
    case SIP_Completed_Timeout: terminate(task, p); return;
    default: Common(task);
    }
}

// No response has been sent yet. The first confirmed send moves on to Proceeding, where a repeated
// INVITE is answered with the kept response.
void ServerInviteProceedingNoProv(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIPTrans_Rej: terminate(task, p); return;
    case SIPTrans_Send_Invite_Response:
        if (!m) break;
        sendInviteResponse(task, p, m);
        return;
    case SIPTrans_Recv_Invite_Request: return;  // nothing to resend yet
    case SipTrnsp_Send_Msg_Cnf: setState(p, ServerInviteProceeding); return;
    case SipTrnsp_Send_Msg_Rej: serverSendFailed(task, p); return;
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    default: break;
    }
    Common(task);
}

void ServerInviteProceeding(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIPTrans_Send_Invite_Response:
        if (!m) break;
        sendInviteResponse(task, p, m);
        return;
    case SIPTrans_Recv_Invite_Request: resend(task, p, false); return;
    case SipTrnsp_Send_Msg_Cnf: return;
    case SipTrnsp_Send_Msg_Rej: serverSendFailed(task, p); return;
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    default: break;
    }
    Common(task);
}

// The state does not change on an ACK, so each copy that arrives before the timeout is handed to
// the user. Acting on duplicates is left to the receiver.
void ServerInviteTrnsp2xx(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIPTrans_Recv_Ack:
        if (!m) break;
        toUser(task, p, SIPTrans_200_Ack_Ind, m, -1, -1);
        return;
    case SipTrnsp_Send_Msg_Cnf: return;
    case SipTrnsp_Send_Msg_Rej: serverSendFailed(task, p); return;
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    case SIP_Transaction_Timeout: terminate(task, p); return;
    default: break;
    }
    Common(task);
}

void ServerInviteTrnsp3456(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SipTrnsp_Send_Msg_Cnf:
        setState(p, ServerInviteCompleted);
        // The final answer is repeated only over unreliable transports, but Timer H runs for both,
        // so a missing ACK cannot hold the transaction forever.
        retransUnlessReliable(task, p, SIPTRANS_T1_MS);
        startTrans(task, p, SIPTRANS_TIMER_H_MS);
        return;
    case SipTrnsp_Send_Msg_Rej: serverSendFailed(task, p); return;
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    default: Common(task);
    }
}

void ServerInviteCompleted(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIPTrans_Recv_Ack:
        stopBoth(task, p);
        if (p->bReliable) {
            terminate(task, p);
        } else {
            startRetrans(task, p, SIPTRANS_TIMER_I_MS, SIP_Confirmed_Timeout);
            setState(p, ServerInviteConfirmed);
        }
        return;
    case SipTrnsp_Send_Msg_Cnf: retransUnlessReliable(task, p, cappedInterval(p)); return;
    case SipTrnsp_Send_Msg_Rej:
        stopBoth(task, p);
        terminate(task, p);
        return;
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    case SIP_Retrans_Timeout: retransTimeout(task, p, false); return;
    // A repeated INVITE gets the answer at once without raising the count. Its confirmation
    // restarts the resend timer at the present interval.
    case SIPTrans_Recv_Invite_Request: resend(task, p, false); return;
    case SIP_Transaction_Timeout:
        stopRetrans(task, p);
        terminate(task, p);
        return;
    default: Common(task);
    }
}

void ServerInviteConfirmed(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIPTrans_Recv_Ack:
    case SipTrnsp_Send_Msg_Cnf: return;
    case SIP_Confirmed_Timeout: terminate(task, p); return;
    default: Common(task);
    }
}

// The user must answer before the timer started in Idle runs out; on time-out or an explicit
// SIPTrans_Rej the transaction ends without a response. Repeated requests are ignored because
// there is nothing to send back yet.
void ServerRegularTrying(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIPTrans_Rej:
    case SIP_Transaction_Timeout: terminate(task, p); return;
    case SIPTrans_Send_Regular_Response:
        if (!m) break;
        sendRegularResponse(task, p, m);
        return;
    case SIPTrans_Recv_Regular_Request: return;
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    default: break;
    }
    Common(task);
}

void ServerRegularTrnsp1xx(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SipTrnsp_Send_Msg_Cnf: setState(p, ServerRegularProceeding); return;
    case SipTrnsp_Send_Msg_Rej: serverSendFailed(task, p); return;
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    default: Common(task);
    }
}

// The final response is with the transport. Only after its confirmation does Timer J start, or the
// transaction end on a reliable transport.
void ServerRegularTrnsp23456(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIPTrans_Recv_Regular_Request: return;
    case SipTrnsp_Send_Msg_Cnf:
        if (p->bReliable) {
            terminate(task, p);
        } else {
            startRetrans(task, p, SIPTRANS_TIMER_J_MS, SIP_Completed_Timeout);
            setState(p, ServerRegularCompleted);
        }
        return;
    case SipTrnsp_Send_Msg_Rej: serverSendFailed(task, p); return;
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    default: Common(task);
    }
}

void ServerRegularProceeding(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIPTrans_Send_Regular_Response:
        if (!m) break;
        sendRegularResponse(task, p, m);
        return;
    case SIPTrans_Recv_Regular_Request: resend(task, p, false); return;
    case SipTrnsp_Send_Msg_Cnf: return;  // the confirmation of a resent 1xx
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    default: break;
    }
    Common(task);
}

// Until Timer J expires, each repeated request gets the kept final response again. The server
// never repeats it on its own.
void ServerRegularCompleted(FsmTask* task) {
    SIPTRANS_ENTER(task, p);
    switch (task->signal) {
    case SIPTrans_Recv_Regular_Request: resend(task, p, false); return;
    case SipTrnsp_Send_Msg_Cnf: return;
    case SipTrnsp_Send_Msg_Rej: terminate(task, p); return;
    case SipTrnsp_Msg_Excpt: socketException(task, p); return;
    case SIP_Completed_Timeout:
        stopRetrans(task, p);
        terminate(task, p);
        return;
    default: Common(task);
    }
}

// ---- species operations -----------------------------------------------------------------------

void construct(FsmTask* task) {
    auto* p = static_cast<SipTransData*>(g_malloc0(sizeof(SipTransData)));
    p->state = Created;
    p->log = fsm_getLogModule("SipStack");
    p->self = task->self;
    p->UserAddr = p->TransportAddr = p->TrLayAddr = FsmAddr{FSM_NO_ID, FSM_NO_ID};
    p->bReliable = 1;
    p->iUserRef = -1;
    p->iTransId = -1;
    SipMsg_init(&p->LastMsg, true);
    NetAddr_init(&p->DestAddr);
    task->privData = p;
}

void destruct(FsmTask* task) {
    SipTransData* p = privOf(task);
    if (!p) return;
    // The timers must be stopped while their ids and values can still be read from the data.
    stopBoth(task, p);
    g_free(p);
    task->privData = nullptr;
}

using States = sipspecies::StateTable<kStates>;

}  // namespace

const SPEC_DESC SipTrans_specDesc = {fsm_runStateJob, construct, destruct, States::name, States::index, States::current, States::set};

// Returns a view into the caller's buffer, not a copy, so it is valid only as long as that buffer.
// Null or too short input gives null; extra bytes at the end are accepted.
const SipConfig* sipTrans_config(const void* config, uint32_t length) {
    return config && length >= sizeof(SipConfig) ? static_cast<const SipConfig*>(config) : nullptr;
}
