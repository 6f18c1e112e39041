// The registration species SipReg: configuration, the refresh and work
// ticks, answers and challenges from the registrar, transport failures,
// connection loss, keep-alives and de-registration.
#include <glib.h>

#include <cstring>

#include "sip/sipcmd.h"
#include "sip/sipmodule.h"
#include "sip/sipreg.h"
#include "sip/siptrans.h"
#include "sip/siptrnsp.h"
#include "sip/sipua.h"
#include "sip/sipuabuild.h"
#include "sip/siputil.h"
#include "sipregpriv.h"
#include "sipfsmhelpers.h"

// A macro, so that __LINE__ names the line that warned.
#define SIPREG_WARNING() g_log("SIP", G_LOG_LEVEL_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipregfsm.cpp", __LINE__)

namespace {

using sipspecies::nextTimerValue;
using sipspecies::payload;
using sipspecies::post;
using sipspecies::postEmpty;
using sipspecies::selfMsg;
using sipspecies::stopValuedTimer;

void Common(FsmTask* task);
void Idle(FsmTask* task);
void Active(FsmTask* task);

// Common has a row of its own but mainly serves as the fallback: Idle and Active hand it the
// signals they do not treat themselves.
const FsmStateRow kStates[] = {{0, "Common", Common}, {1, "Idle", Idle}, {2, "Active", Active}};
constexpr int kStateCount = int(sizeof kStates / sizeof kStates[0]);

SipRegData* privOf(FsmTask* task) { return static_cast<SipRegData*>(task->privData); }
void setState(SipRegData* p, FsmStateJob next) { fsm_stateTableEnter(kStates, kStateCount, p->self, &p->state, next); }

bool empty(const char* s) { return !s || !*s; }
// A species of 0 or below counts as not configured and gives the fallback address.
FsmAddr fromCfg(SipConfigAddr a, FsmAddr fallback) {
    if (a.species <= 0) return fallback;
    return FsmAddr{uint32_t(a.species), uint32_t(a.instance)};
}

// ---- timers: each carries a value of its own, so a timer message already queued when its timer
// was stopped is dropped ------------------------------------------------------------------------

const uint32_t kTimerSignals[SIPREG_T_COUNT] = {SIP_Reg_Refresh_Timeout, SIP_Reg_Work_Timeout,
                                                SIP_Reg_Keepalive_Timeout, SIP_Reg_Cleanup_Timeout};

// There is at most one running timer per index. Suppose the work timer with value 7 has expired
// and its message is still queued when it is restarted with value 8: timerFired compares 7 with 8
// and drops the old message.
void startTimer(FsmTask* task, SipRegData* p, int which, uint32_t ms) {
    stopValuedTimer(task, p->timers[which], p->timerValues[which]);
    p->timerValues[which] = nextTimerValue(p->timerSerial);
    p->timers[which] = fsm_startTimer(task, ms, kTimerSignals[which], p->timerValues[which]);
}

void stopTimer(FsmTask* task, SipRegData* p, int which) {
    stopValuedTimer(task, p->timers[which], p->timerValues[which]);
}

// True when the timer message is the running timer's; the timer is then spent.
bool timerFired(FsmTask* task, SipRegData* p, int which) {
    const uint32_t* value = payload<uint32_t>(task);
    if (!value || !p->timers[which] || *value != p->timerValues[which]) return false;
    // A zero handle means not running. configureActive relies on this to see whether the refresh
    // tick has to be started again.
    p->timers[which] = 0;
    return true;
}

// Asking again while a tick is pending neither adds a second one nor delays the first, so callers
// may arm freely. Whoever stops or consumes the work timer has to clear workArmed.
void armWork(FsmTask* task, SipRegData* p) {
    if (p->workArmed) return;
    p->workArmed = 1;
    startTimer(task, p, SIPREG_T_WORK, SIPREG_WORK_TICK_MS);
}

// ---- record life --------------------------------------------------------------------------------

void clearBinding(SipRegData* p) {
    // Clears the whole binding, including AOR, From tag and failure count; rebuildAor makes the
    // first two again before the next registration. Status and cause get their resting values
    // explicitly.
    memset(&p->reg, 0, sizeof p->reg);
    p->reg.status = SIP_REG_STATUS_INACTIVE;
    p->reg.cause = SIPREG_CAUSE_NONE;
}

void stopAllTimers(FsmTask* task, SipRegData* p) {
    for (int i = 0; i < SIPREG_T_COUNT; ++i) stopTimer(task, p, i);
    // Without this armWork would believe a tick is still pending and never start one again.
    p->workArmed = 0;
}

// What construction sets: the binding, its configuration and timers are
// forgotten; owners, the outbound index and the authentication state's storage stay.
void reinit(FsmTask* task, SipRegData* p) {
    // construct passes null: no timer exists yet, and there is no need to stop any.
    if (task) stopAllTimers(task, p);
    clearBinding(p);
    // The owed answers are forgotten here too. A caller that still has to send them must save
    // these flags and put them back, as transportFailure and connectionLost do.
    p->configCnfOwed = p->unregisterCnfOwed = p->newConfigWaiting = 0;
    p->configured = 0;
    p->keepAliveInterval = SIPREG_DEFAULT_KEEPALIVE_S;
    p->flowTimer = SIPREG_DEFAULT_FLOW_TIMER_S;
    p->outboundKeepAliveOn = 0;
    p->authEnabled = 1;
    p->lastSecure = p->lastTlsVerified = 0;
    p->ipVersion = SIP_IP_UNDEFINED;
    p->secure = 0;
    p->outboundEnabled = 0;
    p->instanceId[0] = '\0';
    NetAddr_init(&p->respLocalAddr);
    p->challengeStored = 0;
    // The memset below would lose both pointers of the target, so the authentication state is
    // carried across it and the instance text is freed first.
    SipAuthState* st = p->target.authState;
    g_free(p->target.instanceText);
    memset(&p->target, 0, sizeof p->target);
    p->target.authState = st;
    p->target.keepAliveInterval = SIPREG_DEFAULT_KEEPALIVE_S;
    SIPAUTH_resetState(st);
    SipAllowTable_init(&p->allow);
    SipSupportedTable_init(&p->supported);
}

void sendConfigNoticeCnf(FsmTask* task, SipRegData* p) {
    // Cleared together with the sending, so one notice gets one confirmation even if several paths
    // reach this point.
    p->configCnfOwed = 0;
    postEmpty(task, SIP_Config_Notice_Cnf, p->ua);
}

void sendUnregisterCnf(FsmTask* task, SipRegData* p) {
    p->unregisterCnfOwed = 0;
    postEmpty(task, SIP_UnRegister_And_UnSubscribe_Cnf, p->ua);
}

// Step 10 of a final response, and the end of a transport failure.
void owedConfirmations(FsmTask* task, SipRegData* p) {
    // A configuration notice is confirmed once no binding is left at the registrar side of this
    // record, that is when it is inactive or failed. The unregister confirmation does not wait for
    // a status, and it makes the cleanup timer pointless.
    if (p->newConfigWaiting && p->configCnfOwed &&
        (p->reg.status == SIP_REG_STATUS_INACTIVE || p->reg.status == SIP_REG_STATUS_FAILED))
        sendConfigNoticeCnf(task, p);
    if (p->unregisterCnfOwed) {
        sendUnregisterCnf(task, p);
        stopTimer(task, p, SIPREG_T_CLEANUP);
    }
}

void generateCallId(SipRegData* p) {
    NetAddr local;
    SIPREG_localAddr(p->ipVersion, &local);
    char text[MAX_NET_ADDR_STRING_SIZE] = "";
    NetAddr_toString(&local, false, text, sizeof text);
    SIPUA_generateCallID(p->callId, sizeof p->callId, text);
}

void rebuildAor(SipRegData* p) {
    g_strlcpy(p->reg.aor, p->target.aor, sizeof p->reg.aor);
    if (!empty(p->reg.aor) && !strchr(p->reg.aor, '@') && !empty(p->target.registrar)) {
        g_strlcat(p->reg.aor, "@", sizeof p->reg.aor);
        g_strlcat(p->reg.aor, p->target.registrar, sizeof p->reg.aor);
    }
    SIP_generateTag(p->reg.fromTag, sizeof p->reg.fromTag);
}

void deregister(FsmTask* task, SipRegData* p) {
    // Nothing to take back, so no answer will ever arrive; an owed confirmation has to go out
    // here.
    if (p->reg.status == SIP_REG_STATUS_INACTIVE) {
        fsm_log(p->log, FSM_LOG_DEBUG, " no need to De-Register, since state is INACTIVE");
        if (p->unregisterCnfOwed) sendUnregisterCnf(task, p);
        return;
    }
    SIPREG_setStatus(task, p, SIP_REG_STATUS_DEREGISTER, 0, nullptr, SIPREG_CAUSE_NONE, nullptr);
    // The de-registration gets a count of its own; challenges met while registering must not use
    // up its attempts.
    p->answersChallenged = 0;
    SIPREG_sendDeregister(task, p, false);
}

// Tells the transport to start or stop its own pings on this flow. outboundKeepAliveOn records
// what was said last, so outboundCheck sends a message only when something changes. The interval
// comes from flowTimer, which has to be set beforehand.
void sendKeepAlivePings(FsmTask* task, SipRegData* p, bool on) {
    MsgBuf* buf = fsm_getBuf(task, sizeof(SipTrnspKeepAliveCfg));
    auto* k = static_cast<SipTrnspKeepAliveCfg*>(fsm_msgData(buf));
    memset(k, 0, sizeof *k);
    k->iGroup = 0;
    k->iFlowIndex = p->outboundIndex;
    k->bEnable = on ? 1 : 0;
    k->bExpectPong = on ? 1 : 0;
    k->iIntervalSec = on ? int32_t(p->flowTimer) : 0;
    post(task, SipTrnsp_Configure_KeepAlive_Pings, p->ua, buf);
    p->outboundKeepAliveOn = on ? 1 : 0;
}

// Does more than its name says: it also marks an activation as pending and arms the work tick.
// That is how a configuration leads to a REGISTER: workTick sees the mark and calls
// activateNewValue, which registers. With no IP version none of this is started.
void scheduleKeepAlive(FsmTask* task, SipRegData* p) {
    if (p->ipVersion == SIP_IP_UNDEFINED) {
        fsm_log(p->log, FSM_LOG_DEBUG, "Waiting with execution as interface not set...");
        return;
    }
    SIPREG_sendServerStatus(task, p, nullptr);
    p->reg.activationPending = 1;
    if (p->keepAliveInterval) stopTimer(task, p, SIPREG_T_KEEPALIVE);
    p->outboundKeepAliveOn = 0;
    p->flowTimer = SIPREG_DEFAULT_FLOW_TIMER_S;
    // The ping quirk is tested first and wins when both are set. With the second quirk the
    // interval is left alone here, because msKeepAlive derives it from the registrar's response.
    if (SipServerQuirks_isSet(&p->target.quirks, SIP_QUIRK_PING_KEEPALIVE)) {
        fsm_log(p->log, FSM_LOG_DEBUG, "NORTEL-mode, starting PING keep-alive");
        p->keepAliveInterval = SIPREG_DEFAULT_KEEPALIVE_S;
    } else if (SipServerQuirks_isSet(&p->target.quirks, SIP_QUIRK_MS_KEEPALIVE)) {
        fsm_log(p->log, FSM_LOG_DEBUG, "MS-mode, delaying keep-alive until recv response");
    } else {
        // The configured interval counts only if it was explicitly set and is not 0.
        p->keepAliveInterval = p->target.keepAliveSet && p->target.keepAliveInterval ? p->target.keepAliveInterval
                                                                                     : SIPREG_DEFAULT_KEEPALIVE_S;
        fsm_log(p->log, FSM_LOG_DEBUG, "Default keep-alive, %d sec interval", int(p->keepAliveInterval));
    }
    armWork(task, p);
}

// Fills the target from the configuration; false when this slot stays idle.
bool takeConfig(FsmTask* task, SipRegData* p, const SipConfig* c) {
    // The peers are taken over before the checks below, so they are updated even when the slot
    // stays idle and false is returned.
    p->stack = fromCfg(c->stackAddr, FsmAddr{SPEC_SipStack, 0});
    p->ua = fromCfg(c->uaAddr, FsmAddr{SPEC_SipUa, 0});
    p->evNotify = fromCfg(c->evNotifyAddr, FsmAddr{SPEC_SipEvNotify, 0});
    p->service = fromCfg(c->serviceAddr, FsmAddr{SPEC_SipService, 0});
    p->outboundEnabled = c->bOutbound;
    // The announced configuration has arrived. While this flag is set the ticks hold back new
    // registrations.
    p->newConfigWaiting = 0;
    const int i = p->outboundIndex;
    if (i < 0 || i >= SIP_MAX_OUTBOUND) {
        SIPREG_WARNING();
        return false;
    }
    // Slot 0 goes on even without a proxy text; the other slots take part only if the
    // configuration names a proxy for them.
    if (i != 0 && empty(c->profile.aszOutboundProxy[i])) return false;
    // Must come before generateCallId, which uses it to choose the local address.
    p->ipVersion = c->profile.ipVersion;
    generateCallId(p);
    g_strlcpy(p->target.registrar, c->profile.aszOutboundProxy[i], sizeof p->target.registrar);
    p->target.transportKind = c->profile.eDefaultTransport;
    // Negative values become 0 before the conversion to unsigned; -1 would otherwise turn into
    // 4294967295 seconds.
    p->target.expires = c->profile.registrationExpires > 0 ? uint32_t(c->profile.registrationExpires) : 0;
    p->target.keepAliveInterval = c->profile.keepAliveInterval > 0 ? uint32_t(c->profile.keepAliveInterval)
                                                                   : SIPREG_DEFAULT_KEEPALIVE_S;
    p->target.keepAliveSet = c->profile.keepAliveSet;
    p->target.quirks = c->serverQuirks;
    SIPAUTH_resetState(p->target.authState);
    // The instance text belongs to the previous registration request; registerReq brings a new
    // one.
    g_free(p->target.instanceText);
    p->target.instanceText = nullptr;
    if (c->instanceIdValid) g_strlcpy(p->instanceId, c->instanceId, sizeof p->instanceId);
    p->authEnabled = c->bAnswerChallenges ? 1 : 0;
    SipAllowTable_init(&p->allow);
    SipSupportedTable_init(&p->supported);
    SIPUA_setCapabilityFlags(&p->allow, &p->supported, c);
    p->configured = 1;
    scheduleKeepAlive(task, p);
    return true;
}

void configureIdle(FsmTask* task, SipRegData* p) {
    const SipConfig* c = payload<SipConfig>(task);
    if (!c) {
        fsm_log(p->logErr, FSM_LOG_ERROR, "SipReg() E configuration too short");
        return;
    }
    if (!takeConfig(task, p, c)) return;
    // Starts the periodic refresh tick, which Active then restarts after each run.
    startTimer(task, p, SIPREG_T_REFRESH, SIPREG_REFRESH_TICK_S * 1000u);
    fsm_log(p->log, FSM_LOG_DEBUG, "Not scheduling keep-alive for %s.", p->target.registrar);
    // Has an effect only when takeConfig left the work tick unarmed, as it does with an undefined
    // IP version.
    armWork(task, p);
    fsm_log(p->log, FSM_LOG_ERROR, "Setting SipReg FSM in active (outbound index: %d).", int(p->outboundIndex));
    // The change to Active is made by Idle when this message arrives, so the present message is
    // finished in Idle.
    selfMsg(task, SIP_Reg_Activate);
    fsm_setLogLevel(p->log, fsm_logLevelFromTrace(task));
}

// Reconfigures without leaving Active. An existing registration is not cut off here: the pending
// activation makes a work tick de-register it first and register anew afterwards.
void configureActive(FsmTask* task, SipRegData* p) {
    const SipConfig* c = payload<SipConfig>(task);
    if (!c) {
        fsm_log(p->logErr, FSM_LOG_ERROR, "SipReg() E configuration too short");
        return;
    }
    if (!takeConfig(task, p, c)) return;
    SIPAUTH_resetState(p->target.authState);
    SIPAUTH_resetNonceCount(p->target.authState);
    // A binding forgotten after a transport failure stopped its ticks; it
    // could never refresh again without them.
    if (!p->timers[SIPREG_T_REFRESH]) startTimer(task, p, SIPREG_T_REFRESH, SIPREG_REFRESH_TICK_S * 1000u);
}

// ---- activation, ticks --------------------------------------------------------------------------

bool activateNewValue(FsmTask* task, SipRegData* p) {
    // Returns true when a request was set going, so that workTick arms one more tick. From
    // REGISTERED the old binding is removed first and activationPending stays set; when the answer
    // makes the status INACTIVE, refreshTick arms the work tick and the new value is registered.
    switch (p->reg.status) {
    case SIP_REG_STATUS_INACTIVE:
        p->reg.failureCount = 0;
        rebuildAor(p);
        if (!empty(p->reg.aor)) {
            fsm_log(p->log, FSM_LOG_ERROR,
                    "Calling SIPREG_doRegister in SIPREG_StateActivateNewValue upon SIP_REG_STATUS_INACTIVE.");
            SIPREG_doRegister(task, p);
            p->reg.activationPending = 0;
            return true;
        }
        // Without an AOR there is nothing to register. The mark is dropped so that the ticks do
        // not keep trying.
        p->reg.activationPending = 0;
        return false;
    case SIP_REG_STATUS_REGISTERED: deregister(task, p); return true;
    case SIP_REG_STATUS_FAILED:
        p->reg.failureCount = 0;
        rebuildAor(p);
        fsm_log(p->log, FSM_LOG_ERROR,
                "Calling SIPREG_doRegister in SIPREG_StateActivateNewValue upon SIP_REG_STATUS_FAILED.");
        SIPREG_doRegister(task, p);
        p->reg.activationPending = 0;
        return true;
    // A request is still waiting for its answer; the mark stays and a later tick tries again.
    case SIP_REG_STATUS_REGISTER:
    case SIP_REG_STATUS_DEREGISTER: return false;
    default:
        fsm_log(p->logErr, FSM_LOG_ERROR, "SipReg F Unexpected reg status");
        SIPREG_WARNING();
        return false;
    }
}

void refreshTick(FsmTask* task, SipRegData* p) {
    bool armed = false;
    const int s = p->reg.status;
    if (s == SIP_REG_STATUS_REGISTERED) {
        // Counts down towards the next refresh but never below one tick. With a tick of T and 3T
        // left it goes to 2T and then T, where it stays; at T workTick sends the REGISTER. A
        // waiting configuration freezes the count, since the binding is about to go.
        if (!p->newConfigWaiting && p->reg.remaining > SIPREG_REFRESH_TICK_S) p->reg.remaining -= SIPREG_REFRESH_TICK_S;
        armWork(task, p);
        return;
    }
    if (s == SIP_REG_STATUS_FAILED && !p->newConfigWaiting) {
        // In the failed state the same field holds the retry delay and is counted down the same
        // way.
        if (p->reg.remaining > SIPREG_REFRESH_TICK_S) p->reg.remaining -= SIPREG_REFRESH_TICK_S;
        armWork(task, p);
        return;
    }
    if (p->reg.activationPending && !p->newConfigWaiting) {
        armWork(task, p);
        armed = true;
    }
    // With no registration in place a configuration notice can be confirmed at once. A registered
    // binding left this function further up, with the work tick armed to de-register it.
    if (!armed && p->newConfigWaiting && (s == SIP_REG_STATUS_INACTIVE || s == SIP_REG_STATUS_FAILED) &&
        p->configCnfOwed)
        sendConfigNoticeCnf(task, p);
    if (s < SIP_REG_STATUS_INACTIVE || s > SIP_REG_STATUS_FAILED) SIPREG_WARNING();
}

void workTick(FsmTask* task, SipRegData* p) {
    // Cleared first, because the steps below may want to arm the next tick.
    p->workArmed = 0;
    bool acted = false;
    if (p->reg.activationPending && !p->newConfigWaiting) acted = activateNewValue(task, p);
    // Reads the status afresh, since activateNewValue may just have changed it.
    switch (p->reg.status) {
    case SIP_REG_STATUS_REGISTERED:
        // The old binding is removed before the new configuration is confirmed; owedConfirmations
        // does that when the answer comes. Otherwise the registration is renewed once no more than
        // one tick is left.
        if (p->newConfigWaiting)
            deregister(task, p);
        else if (p->reg.remaining <= SIPREG_REFRESH_TICK_S)
            SIPREG_doRegister(task, p);
        armWork(task, p);
        return;
    case SIP_REG_STATUS_FAILED:
        if (!p->newConfigWaiting && p->reg.remaining <= SIPREG_REFRESH_TICK_S) armWork(task, p);
        return;
    default:
        if (acted) armWork(task, p);
        return;
    }
}

void keepAliveTick(FsmTask* task, SipRegData* p) {
    // With outbound enabled the transport sends the pings itself, so nothing is sent from here.
    if (p->outboundEnabled || empty(p->target.registrar)) {
        stopTimer(task, p, SIPREG_T_KEEPALIVE);
        return;
    }
    if (SipServerQuirks_isSet(&p->target.quirks, SIP_QUIRK_PING_KEEPALIVE)) {
        if (p->reg.status == SIP_REG_STATUS_REGISTERED) SIPREG_sendPing(task, p);
        return;
    }
    // White space is the normal keep-alive. The no-keep-alive quirk turns it off, unless the white
    // space quirk is set as well, which takes precedence.
    if (SipServerQuirks_isSet(&p->target.quirks, SIP_QUIRK_WHITESPACE_KEEPALIVE) ||
        !SipServerQuirks_isSet(&p->target.quirks, SIP_QUIRK_NO_KEEPALIVE))
        postEmpty(task, SipTrnsp_White_Space_Req, p->ua);
}

// ---- register request ---------------------------------------------------------------------------

void registerReq(FsmTask* task, SipRegData* p) {
    const auto* r = payload<SipUaRegisterReq>(task);
    if (!r) return;
    if (r->profile != 0) {
        fsm_log(p->logErr, FSM_LOG_ERROR, "SipReg F profile %d is not served", int(r->profile));
        return;
    }
    g_free(p->target.instanceText);
    p->target.instanceText = nullptr;
    char instance[sizeof r->instance + 1];
    g_strlcpy(instance, r->instance, sizeof instance);
    if (instance[0]) p->target.instanceText = g_strdup(instance);

    NetAddr mine;
    // The request lists the registrars to activate. An instance whose own registrar is not found
    // there by address, port and protocol ignores the request; the secure flag is taken from the
    // same position as the match.
    if (!SIPREG_registrarAddr(p, &mine)) return;
    int match = -1;
    for (int i = 0; i < SIPUA_REG_COUNT && match < 0; ++i)
        if (NetAddr_sameAddr(&mine, &r->addrs[i]) && NetAddr_samePortAndProto(&mine, &r->addrs[i])) match = i;
    if (match < 0) return;
    p->secure = r->secure[match];
    fsm_log(p->log, FSM_LOG_DEBUG, "%s: ACTIVATING sipreg ind %d to proxy %s", "SipRegisterReq",
            int(p->self.instance), p->target.registrar);
    char aor[sizeof r->aor + 1];
    g_strlcpy(aor, r->aor, sizeof aor);
    if (g_ascii_strncasecmp(p->target.aor, aor, strlen(aor)) != 0) {
        fsm_log(p->log, FSM_LOG_DEBUG,
                "SipRegisterReq: Trying to register '%s' (iRegNum=%d) on '%s' (bWaitForNewConfig=%d).", aor,
                int(r->regNum), p->target.registrar, int(r->waitForNewConfig));
        // A changed AOR is not registered directly: the work tick does it through
        // activateNewValue, which first removes a binding held under the old AOR.
        p->reg.activationPending = 1;
        g_strlcpy(p->target.aor, aor, sizeof p->target.aor);
        if (!r->waitForNewConfig) armWork(task, p);
        return;
    }
    // Reached when the AOR did not change: the registration is simply renewed.
    SIPREG_doRegister(task, p);
}

// ---- answers from the registrar -----------------------------------------------------------------

bool hasToken(const SipMsg* m, int id, const char* token) {
    // The header may occur several times, so each occurrence is compared, ignoring case.
    const uint32_t n = SipMsg_numHeaders(m, id);
    for (uint32_t i = 0; i < n; ++i) {
        const SipHdrSlot* s = SipMsg_getHeaderAt(m, id, i);
        if (s && (s->text.flags & 1) && s->text.text && g_ascii_strcasecmp(s->text.text, token) == 0) return true;
    }
    return false;
}

// The interval changes only when the header names "UAS", has hop-hop set to "yes" and carries a
// timeout. In all other cases the previous interval stays.
void msKeepAlive(SipRegData* p, const SipMsg* m) {
    const SipHdrSlot* k = SipMsg_getHeader(m, SIPHDR_MS_KEEP_ALIVE);
    if (!k || !(k->textParams.flags & 1) || !k->textParams.text || g_ascii_strcasecmp(k->textParams.text, "UAS") != 0)
        return;
    const char* hop = SipParams_getValue(&k->textParams.params, &m->pool, "hop-hop", SIP_PARAM_MODE_HEADER);
    if (!hop || g_ascii_strcasecmp(hop, "yes") != 0) return;
    const char* timeout = SipParams_getValue(&k->textParams.params, &m->pool, "timeout", SIP_PARAM_MODE_HEADER);
    if (!timeout) {
        fsm_log(p->log, FSM_LOG_DEBUG, "SipReg MS timeout param value is missing");
        return;
    }
    const uint64_t t = g_ascii_strtoull(timeout, nullptr, 10);
    // Two thirds of the timeout, to stay ahead of the server: 300 gives 200. Dividing first cannot
    // overflow, but it rounds down, so 100 gives 66.
    p->keepAliveInterval = SIPREG_clampSeconds(t / 3 * 2);
    fsm_log(p->log, FSM_LOG_DEBUG, "Not scheduling keep-alive for %s.", p->target.registrar);
}

// False when the registration stopped here (outbound not supported).
bool outboundCheck(FsmTask* task, SipRegData* p, const SipMsg* m) {
    // Whether outbound is supported is judged only on the answer to a REGISTER, not on one to a
    // de-registration or to a request sent while registered.
    if (p->reg.status != SIP_REG_STATUS_REGISTER) return true;
    if (hasToken(m, SIPHDR_REQUIRE, "outbound")) {
        const SipHdrSlot* f = SipMsg_getHeader(m, SIPHDR_FLOW_TIMER);
        // Read before the pings are started, because sendKeepAlivePings passes flowTimer on as the
        // interval.
        if (f && (f->number.flags & 1)) {
            p->flowTimer = SIPREG_clampSeconds(f->number.value);
            fsm_log(p->log, FSM_LOG_DEBUG, "Setting max keep-alive interval for proxy %s to %d.", p->target.registrar,
                    int(p->flowTimer));
        }
        if (!p->outboundKeepAliveOn) {
            sendKeepAlivePings(task, p, true);
            fsm_log(p->log, FSM_LOG_DEBUG, "Outbound Proxy %s and registrar supports outoutbound, starting keep-alive.",
                    p->target.registrar);
        }
        return true;
    }
    if (p->outboundKeepAliveOn) {
        sendKeepAlivePings(task, p, false);
        fsm_log(p->log, FSM_LOG_DEBUG,
                "Outbound Proxy %s and registrar no longer supports outoutbound, stopping keep-alive.",
                p->target.registrar);
    }
    // Missing support matters only if the configuration asked for outbound.
    if (!p->outboundEnabled) return true;
    fsm_log(p->logErr, FSM_LOG_ERROR,
            "Outbound is enabled, but it was not supported all the way to the registrar. Stopping registrations.");
    // The failure is reported first; deregister then moves the status on to DEREGISTER and sends
    // the request. The false result keeps handleFinal from treating the same response as an
    // accepted registration.
    SIPREG_setStatus(task, p, SIP_REG_STATUS_FAILED, 0, "Outbound not supported", SIPREG_CAUSE_NONE, nullptr);
    deregister(task, p);
    return false;
}

void errorReason(const SipMsg* m, const char* statusLine, char* out, size_t size) {
    const SipHdrSlot* ct = SipMsg_getHeader(m, SIPHDR_CONTENT_TYPE);
    const SipHdrSlot* cl = SipMsg_getHeader(m, SIPHDR_CONTENT_LENGTH);
    // The body serves as the reason only if it is XML and its received length equals a positive
    // Content-Length. Otherwise the status line is used.
    if (ct && (ct->textParams.flags & 1) && ct->textParams.text &&
        g_ascii_strcasecmp(ct->textParams.text, "application/xml") == 0 && cl && (cl->number.flags & 1) &&
        cl->number.value > 0 && m->szContent && m->iContentLength == cl->number.value) {
        // At most 512 bytes are taken, and fewer if the buffer is smaller, with one byte kept for
        // the terminator. size must be at least 1.
        const size_t n = m->iContentLength < 512 ? m->iContentLength : 512;
        const size_t keep = n < size - 1 ? n : size - 1;
        memcpy(out, m->szContent, keep);
        out[keep] = '\0';
        return;
    }
    g_strlcpy(out, statusLine, size);
}

// A final response to one of our requests. arrivedOn: where it arrived (may
// be unset). refused: a challenge to our answer, which accepts nothing.
void handleFinal(FsmTask* task, SipRegData* p, const SipMsg* m, uint8_t secure, uint8_t tlsVerified,
                 const NetAddr* arrivedOn, bool refused = false) {
    // The steps below depend on their order: authentication and keep-alive are settled before the
    // status changes, and the status before the owed confirmations, which look at it.
    if (SipMsg_isRequest(m)) {
        SIPREG_WARNING();
        return;
    }
    // 1. what the response came with
    p->answersChallenged = 0;
    p->lastSecure = secure;
    p->lastTlsVerified = tlsVerified;
    NetAddr_copy(&p->respLocalAddr, arrivedOn);
    const SipHdrSlot* cseq = SipMsg_getHeader(m, SIPHDR_CSEQ);
    // Keeps our counter above any number seen in a response: with p->cseq at 41, a response to 41
    // makes it 42, while one to 39 changes nothing.
    if (cseq && (cseq->cseq.flags & 2) && cseq->cseq.number >= p->cseq) p->cseq = cseq->cseq.number + 1;
    // 2. authentication
    SipAuthContext* ctx = SIPREG_uaAuthContext();
    // A refusal skips this, so the challenge that challenge() has just stored remains for the next
    // retry. Otherwise the stored challenge is dropped when the state is not digest.
    if (!refused && ctx && SIPAUTH_handleResponse(m, ctx, p->target.authState) &&
        !SIPAUTH_isDigest(p->target.authState))
        p->challengeStored = 0;
    const int method = SipMsg_getCSeqMethod(m);
    const int code = SipMsg_getStatusCode(m);
    // 3. PING
    if (method == SIPMETHOD_PING) {
        // 420 tells that the server does not know PING, so pinging is switched off for this target
        // and the no-keep-alive quirk set. Answers to PING end here and never touch the
        // registration status.
        if (code == 420) {
            p->target.quirks.words[SIP_QUIRK_PING_KEEPALIVE] = 0;
            p->target.quirks.words[SIP_QUIRK_NO_KEEPALIVE] = 1;
        }
        return;
    }
    // 4. OPTIONS
    if (method == SIPMETHOD_OPTIONS) fsm_log(p->log, FSM_LOG_TRACE, "200 OK on options ?");
    // 5. status line
    char statusLine[SIPREG_REASON_TEXT];
    const char* phrase = SipMsg_getReasonPhrase(m);
    g_snprintf(statusLine, sizeof statusLine, "%d %s", code, phrase ? phrase : "");
    // 6. server-timed keep-alive
    if (SipServerQuirks_isSet(&p->target.quirks, SIP_QUIRK_MS_KEEPALIVE)) msKeepAlive(p, m);
    // 7. outbound
    if (!outboundCheck(task, p, m)) return;
    const NetAddr* local = &p->respLocalAddr;
    if (code < 200 || code > 299) {
        // 8. refused
        if (code >= 400 && code <= 699) {
            // The branch covers 400 to 699 although the second log text speaks of 403; the
            // authentication state is reset for all of them.
            fsm_log(p->log, FSM_LOG_DEBUG, "SipReg SIP Auth: received=%d", code);
            fsm_log(p->log, FSM_LOG_DEBUG, "SipReg Got a 403 - if digest mode we reset internal authentication");
            SIPAUTH_reset403(p->target.authState);
        } else if (code >= 300 && code <= 399) {
            fsm_log(p->log, FSM_LOG_DEBUG, "SipReg was %d redirected", code);
            // Only a redirection with a Contact has somewhere to go. The registration is still
            // marked as failed below.
            if (SipMsg_numHeaders(m, SIPHDR_CONTACT)) SIPREG_sendRedirect(task, p, m);
        }
        const SipHdrSlot* ra = SipMsg_getHeader(m, SIPHDR_RETRY_AFTER);
        // -1 stands for no Retry-After. The delay is computed for the failure now being handled,
        // hence failureCount + 1: the first failure asks for the delay of attempt 1, and the
        // counter itself is raised further down.
        const int64_t retryAfter = ra && (ra->number.flags & 1) ? int64_t(ra->number.value) : -1;
        const uint32_t delay = SIPREG_retryDelay(p->reg.failureCount + 1, retryAfter);
        char reason[SIPREG_REASON_TEXT];
        errorReason(m, statusLine, reason, sizeof reason);
        if (p->reg.status == SIP_REG_STATUS_REGISTER) {
            ++p->reg.failureCount;
            SIPREG_setStatus(task, p, SIP_REG_STATUS_FAILED, delay, reason, SIPREG_CAUSE_NONE, local);
            SIPREG_sendServerStatus(task, p, m);
        } else if (p->reg.status == SIP_REG_STATUS_DEREGISTER) {
            // A refused de-registration ends as inactive too, just like an accepted one; waiting
            // on would block the confirmations owed to the user agent.
            SIPREG_setStatus(task, p, SIP_REG_STATUS_INACTIVE, 0, nullptr, SIPREG_CAUSE_NONE, local);
            SIPREG_sendServerStatus(task, p, m);
        } else {
            SIPREG_WARNING();
        }
    } else {
        // 9. accepted
        p->reg.failureCount = 0;
        if (p->reg.status == SIP_REG_STATUS_REGISTER) {
            // Worked out before the status changes, as it becomes the remaining time that
            // refreshTick counts down.
            const uint32_t refresh = SIPREG_refreshTime(task, p, m);
            SIPREG_setStatus(task, p, SIP_REG_STATUS_REGISTERED, refresh, "", SIPREG_CAUSE_NONE, local);
            if (SipMsg_numHeaders(m, SIPHDR_ALLOW_EVENTS)) SIPREG_updateEvNotify(task, p, m);
            SIPREG_sendServerStatus(task, p, m);
        } else if (p->reg.status == SIP_REG_STATUS_DEREGISTER) {
            SIPREG_setStatus(task, p, SIP_REG_STATUS_INACTIVE, 0, nullptr, SIPREG_CAUSE_NONE, local);
            SIPREG_sendServerStatus(task, p, m);
        } else {
            fsm_log(p->logErr, FSM_LOG_ERROR, "SipReg unhandeled reg status: %d", int(p->reg.status));
        }
    }
    // 10. what is owed
    owedConfirmations(task, p);
    // A Call-ID made from the unspecified address is replaced, but only now that the response to
    // the old one has been dealt with.
    if (strstr(p->callId, "0.0.0.0")) generateCallId(p);
}

void finalResponse(FsmTask* task, SipRegData* p) {
    const auto* u = payload<SipTransUserMsg>(task);
    if (u) handleFinal(task, p, &u->Msg, u->bSecure, u->bTlsVerified, &u->LocalAddr);
}

void challenge(FsmTask* task, SipRegData* p) {
    const auto* c = payload<SipTransAuthChallenge>(task);
    if (!c) return;
    fsm_log(p->log, FSM_LOG_DEBUG, "SipReg SIP Auth: received challenge");
    if (!p->authEnabled) return;
    // Our answer challenged again without "stale" is answered once more (a
    // registrar may not flag an expired nonce); the second time the
    // credentials were refused: answering again would go on for ever.
    const int code = SipMsg_getStatusCode(&c->Response);
    // A proxy's 407 is answered in Proxy-Authorization, any other challenge in Authorization. If
    // our request already had that header, the challenge is aimed at our answer, unless it is
    // marked stale.
    const int answerId = code == 407 ? SIPHDR_PROXY_AUTHORIZATION : SIPHDR_AUTHORIZATION;
    const bool answerChallenged = SipMsg_numHeaders(&c->Request, answerId) > 0 && !SIPAUTH_isStale(&c->Response);
    // The count is raised only when our answer was challenged, because of the short circuit. The
    // first challenge of a bare request therefore costs nothing; the next one counts 1, the one
    // after that 2.
    if (answerChallenged && ++p->answersChallenged >= SIPREG_ANSWERS_CHALLENGED_MAX) {
        fsm_log(p->logErr, FSM_LOG_ERROR, "SipReg E credentials refused by %s", p->target.registrar);
        SipMsg_copy(p->challenge, &c->Response);  // a retry answers its nonce
        p->challengeStored = 1;
        NetAddr none;
        NetAddr_init(&none);
        // The refused challenge is treated like any final error response, so failure count, retry
        // delay and owed confirmations follow the usual path. No arrival address is known, hence
        // the unset one.
        handleFinal(task, p, &c->Response, 0, 0, &none, true);
        return;
    }
    SipMsg_copy(p->challenge, &c->Response);
    p->challengeStored = 1;
    if (answerChallenged) SIPAUTH_resetState(p->target.authState);  // a fresh answer to the new nonce
    SIPAUTH_resetNonceCount(p->target.authState);
    // The request that was challenged is sent again with credentials; the status tells which of
    // the two it was.
    switch (p->reg.status) {
    case SIP_REG_STATUS_REGISTER:
        if (!SIPREG_sendRegister(task, p, true)) {
            fsm_log(p->logErr, FSM_LOG_ERROR, "Unable to send scheduled register req after challenge)");
            SIPREG_setStatus(task, p, SIP_REG_STATUS_FAILED, 0, "Internal error", SIPREG_CAUSE_NONE, nullptr);
        }
        return;
    case SIP_REG_STATUS_DEREGISTER: SIPREG_sendDeregister(task, p, true); return;
    default: fsm_log(p->logErr, FSM_LOG_ERROR, "SipReg AUTH Challenge UK state"); return;
    }
}

void transportFailure(FsmTask* task, SipRegData* p) {
    const auto* r = payload<SipTransRej>(task);
    if (!r) return;
    const int s = p->reg.status;
    if (s != SIP_REG_STATUS_REGISTER && s != SIP_REG_STATUS_DEREGISTER) SIPREG_WARNING();
    // Has to be computed before reinit, which clears the failure count.
    const uint32_t delay = SIPREG_retryDelay(p->reg.failureCount + 1, -1);
    char dest[MAX_NET_ADDR_STRING_SIZE] = "";
    NetAddr_toString(&r->Addr, true, dest, sizeof dest);
    fsm_log(p->logErr, FSM_LOG_ERROR, "Transport failed to send %sregistration (sipexcept: %i) to %s",
            s == SIP_REG_STATUS_DEREGISTER ? "de" : "", int(r->iException), dest);
    char reason[SIPREG_REASON_TEXT];
    if (r->iException == SIPEXC_CONNECT) {
        char url[MAX_NET_ADDR_STRING_SIZE] = "";
        NetAddr_toURLStringWithOptionalPort(&r->Addr, true, url, sizeof url);
        g_snprintf(reason, sizeof reason, "Unable to connect to %s", url);
    } else {
        g_strlcpy(reason, "network connection lost", sizeof reason);
    }
    // Reported while the record is still complete, since reinit wipes registrar, AOR and binding.
    SIPREG_setStatus(task, p, SIP_REG_STATUS_INACTIVE, delay, reason, r->iException, nullptr);
    const uint8_t configOwed = p->configCnfOwed, unregisterOwed = p->unregisterCnfOwed;
    const uint8_t waiting = p->newConfigWaiting;
    const uint32_t cleanup = p->timers[SIPREG_T_CLEANUP];
    // Hides the cleanup timer from reinit; it is stopped separately below.
    p->timers[SIPREG_T_CLEANUP] = 0;
    // The state stays Active, but the target is empty and the ticks are stopped, so nothing is
    // sent on its own until a new configuration arrives and configureActive starts the refresh
    // tick again.
    reinit(task, p);
    // The owed answers outlive the record: the user agent waits for them.
    p->configCnfOwed = configOwed;
    p->unregisterCnfOwed = unregisterOwed;
    p->newConfigWaiting = waiting;
    if (cleanup) fsm_stopTimer(task, cleanup);
    owedConfirmations(task, p);
}

void connectionLost(FsmTask* task, SipRegData* p) {
    fsm_log(p->logErr, FSM_LOG_ERROR, "SipTransport indicates that connection to %s was lost.", p->target.registrar);
    // The transport's pings ended with the connection. Clearing the flag lets outboundCheck start
    // them again after the next successful REGISTER.
    p->outboundKeepAliveOn = 0;
    p->flowTimer = SIPREG_DEFAULT_FLOW_TIMER_S;
    // With this quirk the record is kept and the binding fails with a fixed retry delay. Without
    // it a registered binding is reported as lost and the whole record is forgotten, as after a
    // transport failure.
    if (SipServerQuirks_isSet(&p->target.quirks, SIP_QUIRK_PROXY_DOWN)) {
        if (p->reg.status == SIP_REG_STATUS_REGISTERED)
            SIPREG_setStatus(task, p, SIP_REG_STATUS_FAILED, SIPREG_PROXY_DOWN_RETRY_S, "Proxy Down",
                             SIPREG_CAUSE_PROXY_DOWN, nullptr);
        SIPAUTH_resetState(p->target.authState);
    } else {
        armWork(task, p);
        if (p->reg.status == SIP_REG_STATUS_REGISTERED) {
            SIPREG_setStatus(task, p, SIP_REG_STATUS_FAILED, 0, "Connection lost", SIPEXC_CONNECT, nullptr);
            const uint8_t unregisterOwed = p->unregisterCnfOwed, configOwed = p->configCnfOwed;
            const uint8_t waiting = p->newConfigWaiting;
            const uint32_t cleanup = p->timers[SIPREG_T_CLEANUP];
            p->timers[SIPREG_T_CLEANUP] = 0;
            reinit(task, p);
            p->unregisterCnfOwed = unregisterOwed;
            p->configCnfOwed = configOwed;
            p->newConfigWaiting = waiting;
            if (cleanup) fsm_stopTimer(task, cleanup);
        }
    }
    // The answer to a de-registration can no longer arrive over the lost connection, so the user
    // agent is answered now.
    if (p->unregisterCnfOwed) sendUnregisterCnf(task, p);
}

// ---- command line -------------------------------------------------------------------------------

void cmdList(FsmTask*, void*, int, char**) {}
// The row with the null name ends the table.
const CmdTableRow kCmdTable[] = {
    {"list", 0, cmdList, "list data"},
    {nullptr, 0, nullptr, nullptr},
};

// ---- states -------------------------------------------------------------------------------------

void Common(FsmTask* task) {
    SipRegData* p = privOf(task);
    switch (task->signal) {
    case SIP_Reset_To_Idle_Req:
        // The state changes first; timers stopped by reinit may still have messages queued, and
        // Idle ignores those.
        setState(p, Idle);
        reinit(task, p);
        return;
    case SIP_Options_Req:
        fsm_log(p->log, FSM_LOG_DEBUG, "SipReg sending Options_Req");
        SIPREG_sendOptions(task, p);
        return;
    case SIP_Register_Req: registerReq(task, p); return;
    case CMD_Ignore: return;
    case CMD_Exec_Req: sipspecies::runCommandLine(task, kCmdTable, p); return;
    case SIP_Reg_Refresh_Timeout:
    case SIP_Reg_Work_Timeout:
    case SIP_Reg_Keepalive_Timeout:
    case SIP_Reg_Cleanup_Timeout: return;  // a timer of a record that was reset
    default: fsm_unexpectedMsg(task, task->msg);
    }
}

void Idle(FsmTask* task) {
    SipRegData* p = privOf(task);
    switch (task->signal) {
    // Nothing is registered in Idle, so the request is confirmed at once, to its sender.
    case SIP_UnRegister_And_UnSubscribe_Req: postEmpty(task, SIP_UnRegister_And_UnSubscribe_Cnf, task->sender); return;
    case SIP_Int_Config_Req: configureIdle(task, p); return;
    case SIP_Reg_Work_Timeout:
        // The tick has no work in Idle, but the mark must be cleared or armWork would not start
        // another.
        if (timerFired(task, p, SIPREG_T_WORK)) p->workArmed = 0;
        return;
    case SIP_Reg_Activate: setState(p, Active); return;
    case SIP_Config_Notice_Req: {
        const SipConfig* c = payload<SipConfig>(task);
        if (c) {
            // Only 0 to 11 are accepted as an outbound index; any other value keeps the present
            // one.
            if (c->noticeRegIndex > 11 || c->noticeRegIndex < 0)
                SIPREG_WARNING();
            else
                p->outboundIndex = c->noticeRegIndex;
        }
        clearBinding(p);
        // With the stored AOR empty, the next register request counts as a change and goes through
        // the work tick.
        p->target.aor[0] = '\0';
        p->configCnfOwed = 0;
        postEmpty(task, SIP_Config_Notice_Cnf, task->sender);
        return;
    }
    default: Common(task);
    }
}

void Active(FsmTask* task) {
    SipRegData* p = privOf(task);
    switch (task->signal) {
    case SIP_UnRegister_And_UnSubscribe_Req:
        // Set before deregister, which confirms immediately if the record is already inactive. The
        // cleanup timer is the fallback when the registrar never answers; it checks the flag
        // again, so a confirmation already sent is not repeated.
        p->unregisterCnfOwed = 1;
        deregister(task, p);
        startTimer(task, p, SIPREG_T_CLEANUP, SIPREG_CLEANUP_MS);
        return;
    case SIP_Int_Config_Req: configureActive(task, p); return;
    case SIP_Reg_Keepalive_Timeout:
        if (timerFired(task, p, SIPREG_T_KEEPALIVE)) keepAliveTick(task, p);
        return;
    case SIP_Reg_Refresh_Timeout:
        // A stale message must not reach the restart below, or two refresh timers would take turns
        // replacing each other.
        if (!timerFired(task, p, SIPREG_T_REFRESH)) return;
        refreshTick(task, p);
        startTimer(task, p, SIPREG_T_REFRESH, SIPREG_REFRESH_TICK_S * 1000u);
        return;
    case SIP_Reg_Work_Timeout:
        if (timerFired(task, p, SIPREG_T_WORK)) workTick(task, p);
        return;
    case SIP_Reg_Cleanup_Timeout:
        if (timerFired(task, p, SIPREG_T_CLEANUP) && p->unregisterCnfOwed) sendUnregisterCnf(task, p);
        return;
    // An inactive or failed binding is confirmed within refreshTick. A registered one takes the
    // long way: work tick, de-registration, its answer, and then owedConfirmations.
    case SIP_Config_Notice_Req:
        p->newConfigWaiting = 1;
        p->configCnfOwed = 1;
        refreshTick(task, p);
        return;
    case SIPTrans_Prov_Cnf: return;
    case SIPTrans_Cnf: finalResponse(task, p); return;
    case SIPTrans_Auth_Challenge: challenge(task, p); return;
    case SIPTrans_Rej: transportFailure(task, p); return;
    case SipTrnsp_Connection_Lost_Ind: connectionLost(task, p); return;
    default: Common(task);
    }
}

// ---- species operations -------------------------------------------------------------------------

void construct(FsmTask* task) {
    auto* p = static_cast<SipRegData*>(g_malloc0(sizeof(SipRegData)));
    p->state = Idle;
    p->self = task->self;
    p->logErr = fsm_getLogModule("SipStack");
    p->log = fsm_getLogModule("SipReg");
    p->challenge = static_cast<SipMsg*>(g_malloc0(sizeof(SipMsg)));
    // Allocated once and kept for the life of the record; reinit resets its content and needs it
    // to exist already.
    p->target.authState = static_cast<SipAuthState*>(g_malloc0(sizeof(SipAuthState)));
    // Instances are spread over the outbound slots by their number; a configuration notice
    // received in Idle can assign another slot.
    p->outboundIndex = int32_t(task->self.instance % SIPREG_INSTANCES);
    p->stack = FsmAddr{SPEC_SipStack, 0};
    p->ua = FsmAddr{SPEC_SipUa, 0};
    p->evNotify = FsmAddr{SPEC_SipEvNotify, 0};
    p->service = FsmAddr{SPEC_SipService, 0};
    p->cseq = SIP_random16();
    // Null because no timer has been started; all defaults are set in reinit, so a new record and
    // a reset one look alike.
    reinit(nullptr, p);
    task->privData = p;
}

void destruct(FsmTask* task) {
    SipRegData* p = privOf(task);
    if (!p) return;
    // Stopped before the memory is released, since the timer handles are stored in it.
    stopAllTimers(task, p);
    g_free(p->target.instanceText);
    g_free(p->target.authState);
    g_free(p->challenge);
    g_free(p);
    task->privData = nullptr;
}

using States = sipspecies::StateTable<kStates>;

}  // namespace

const SPEC_DESC SipReg_specDesc = {fsm_runStateJob, construct, destruct, States::name, States::index, States::current, States::set};
