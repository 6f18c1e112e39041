// The user agent species SipUa: configuration and reset sequences, dialog
// start, MESSAGE, REGISTER and OPTIONS plumbing, and the routing of what the
// transaction layer delivers (requests, responses, challenges, rejections).
#include "sip/sipua.h"

#include <glib.h>

#include <cstring>

#include "sip/sipauth.h"
#include "sip/sipmodule.h"
#include "sip/siptrans.h"
#include "sip/sipuabuild.h"
#include "sipdlgmap.h"
#include "sipregctl.h"
#include "sipfsmhelpers.h"

// The transport species' listening address of a family (0 IPv4, 1 IPv6),
// when the transport is linked in.
const NetAddr* SipTrnsp_getLocalAddr(int family) __attribute__((weak));

// The macro only logs, so a caller that has to stop must return by itself. Several callers carry
// on after it, for example takeConfig on a foreign address. __LINE__ expands where the macro is
// used, so the log points at the failed check.
#define SIPUA_WARNING() g_log("SIP", G_LOG_LEVEL_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipua.cpp", __LINE__)

namespace {

using sipspecies::forward;
using sipspecies::forwardAs;
using sipspecies::mutablePayload;
using sipspecies::newBuf;
using sipspecies::payload;
using sipspecies::post;
using sipspecies::postEmpty;
using sipspecies::selfMsg;

// Sizes authCtx and bounds the profile index in passRegisterReq. Other code uses index 0 directly
// or refuses a profile other than 0, so raising this number alone would not give a second working
// profile.
constexpr int kProfiles = 1;
// Seconds reported to the stack for a REGISTER that has no Expires header, which makes one hour.
constexpr uint32_t kDefaultExpires = 3600;

// Shared by the whole process and asked first by localAddr. When it is null or returns false, the
// transport's own address is tried next.
SipUaLocalAddrReader g_localAddrReader = nullptr;

// The private data of one user agent, from construct to destruct. It comes from g_malloc0 and goes
// back through g_free, so no constructor, destructor or default member value takes effect: members
// must be plain data for which all zero bytes are acceptable until reinit runs.
struct SipUaData {
    FsmStateJob state;  // first: the runtime's generic state operations read it
    LogModule* log;
    FsmAddr self;
    FsmTask* task;            // the task of the message being handled (for the orphan port)
    SipAuthContext* authCtx;  // one per profile
    // Where the answers and requests of this agent go. trLay and stack hold FSM_NO_ID until
    // activate takes them from a configuration, and stackOf and trLayOf supply instance 0
    // meanwhile.
    FsmAddr trLay, stack, service;
    // -1 until a configuration is activated. Code that picks an address family reads 1 as IPv6 and
    // other values as IPv4.
    int32_t ipVersion;
    // SIP_Config_Notice_Req messages still unconfirmed. sendNotices counts up and noticeConfirmed,
    // reached only in Ready, counts down.
    int32_t outstandingNotices;
    // Used in two directions. During configuration it starts at dialogCount and counts down to 0,
    // and during a reset it starts at 0 and counts up to dialogCount.
    int32_t outstandingDialogAnswers;
    // The configuration in force. activate compares it with pending before overwriting it, so
    // pending must be complete when activate is called.
    SipConfig* active;
    SipConfig* pending;
    // Set when a configuration was confirmed while dialogs were still in use. termInd then
    // activates it once the last dialog is freed.
    uint8_t pendingStored;
    SipDialogMap map;
    OrphanedReferSubs orphans;
    // Working space shared by proxyChallenge, orphanNotify and, through fillBuildState, the
    // request builder. Nothing in it may be relied on after one of the others has run.
    SipMsg* scratchReq;
    SipMsg* scratchRsp;
    uint8_t optionsPending;  // the pending OPTIONS slot; never filled here
    uint8_t gruuInUse;
    uint8_t instanceEnabled;
    char instanceValue[51];
    uint8_t iceFlag;
    // Steps left in the unregister sequence: regCount + 1 at the start, 0 when the stack is told
    // that it is complete. unregisterCnf shows the count at work.
    int32_t unregisterAnswers;
    uint8_t forceProxy;
    // The latest 407 response taken over by proxyChallenge or routeChallenge. Request building
    // borrows it together with proxyChallengeActive and authState.
    SipMsg* storedChallenge;
    uint8_t proxyChallengeActive;
    SipAuthState* authState;
    int32_t messageCSeq;
    SipUaRegController reg;
    // A single slot holding the last REGISTER received, from which registerRes builds its answer.
    // A further REGISTER overwrites it, whether or not the earlier one was answered.
    SipTransUserMsg* keptRegister;
    uint8_t keptRegisterAnswered;  // a final answer went out: the kept copy is not answered again
    char* instanceText;
    SipAllowTable allow;
    SipSupportedTable supported;
    uint32_t dialogCount;
    uint32_t regCount;
};

void Common(FsmTask* task);
void Idle(FsmTask* task);
void WaitDialogCfg(FsmTask* task);
void WaitTrLayCfg(FsmTask* task);
void WaitDialogIdle(FsmTask* task);
void WaitTrLayIdle(FsmTask* task);
void Ready(FsmTask* task);

// Gives the runtime the number, name and handler of each state. setState and the species
// operations at the end of the file both read this table, so a new state needs a row here as well
// as its handler.
const FsmStateRow kStates[] = {
    {0, "Common", Common},
    {1, "Idle", Idle},
    {2, "Wait_Dialog_Cfg", WaitDialogCfg},
    {3, "Wait_TrLay_Cfg", WaitTrLayCfg},
    {4, "Wait_Dialog_Idle", WaitDialogIdle},
    {5, "Wait_Trlay_Idle", WaitTrLayIdle},
    {6, "Ready", Ready},
};
constexpr int kStateCount = int(sizeof kStates / sizeof kStates[0]);

SipUaData* privOf(FsmTask* task) { return static_cast<SipUaData*>(task->privData); }
void setState(SipUaData* p, FsmStateJob next) { fsm_stateTableEnter(kStates, kStateCount, p->self, &p->state, next); }

FsmAddr dialogAddr(int i) { return FsmAddr{SPEC_SipDialog, uint32_t(i)}; }
FsmAddr regAddr(int i) { return FsmAddr{SPEC_SipReg, uint32_t(i)}; }
constexpr FsmAddr kEvNotify{SPEC_SipEvNotify, 0};
constexpr FsmAddr kOoSession{SPEC_SipOoSessionInfo, 0};
constexpr FsmAddr kTurnProber{SPEC_turn_prober, 0};

// FSM_NO_ID in specId marks an address that no configuration has supplied yet.
bool isSet(FsmAddr a) { return a.specId != FSM_NO_ID; }
FsmAddr stackOf(const SipUaData* p) { return isSet(p->stack) ? p->stack : FsmAddr{SPEC_SipStack, 0}; }
FsmAddr trLayOf(const SipUaData* p) { return isSet(p->trLay) ? p->trLay : FsmAddr{SPEC_SipTrLay, 0}; }
FsmAddr fromCfg(SipConfigAddr a) { return FsmAddr{uint32_t(a.species), uint32_t(a.instance)}; }
bool sameAddr(FsmAddr a, FsmAddr b) { return a.specId == b.specId && a.instance == b.instance; }

// The loop is bounded by both the count and the array size, so a received count larger than
// SIP_MAX_OPTIONS cannot lead to a read past the list.
bool hasOption(const SipConfig* c, int option) {
    for (int i = 0; i < c->optionCount && i < SIP_MAX_OPTIONS; ++i)
        if (c->optionList[i] == option) return true;
    return false;
}

// The transport's address of the IP version; the any-address until the transport says otherwise.
void localAddr(int ipVersion, NetAddr* out) {
    // Three sources are tried in turn: the installed reader, the transport's listening address,
    // and the any-address of the family. The function therefore always fills out, and callers that
    // need a concrete host have to test for the any-address themselves.
    if (g_localAddrReader && g_localAddrReader(ipVersion, out)) return;
    // The function is a weak symbol, so its address is null when the transport is not linked in.
    // It has to be tested before the call.
    const NetAddr* t = SipTrnsp_getLocalAddr ? SipTrnsp_getLocalAddr(ipVersion == 1 ? 1 : 0) : nullptr;
    if (t && NetAddr_isSet(t)) {
        NetAddr_copy(out, t);
        return;
    }
    NetAddr_initAsAny(out, ipVersion == 1 ? NET_ADDR_TYPE_IPV6 : NET_ADDR_TYPE_IPV4);
}

// The address written where our host goes: the any-address reads as loopback.
bool localHostText(int ipVersion, char* out, size_t size) {
    NetAddr a;
    localAddr(ipVersion, &a);
    if (!NetAddr_isSet(&a) || NetAddr_isAddrAny(&a)) {
        g_strlcpy(out, ipVersion == 1 ? "::1" : "127.0.0.1", size);
        return true;
    }
    return NetAddr_toString(&a, false, out, size);
}

// ---- orphaned subscriptions: what the table does with a kept SIPUA_Term_Ind -------------------

void orphanEnded(void* ctx, MsgBuf* kept) {
    auto* p = static_cast<SipUaData*>(ctx);
    FsmTask* task = p->task;
    // Without a message in progress there is no task to post from, which is the case once destruct
    // has cleared p->task. The buffer belongs to this callback, so it is freed here.
    if (!task) {
        sys_freeBuf(kept);
        return;
    }
    SipDialogReasonMsg* bye;
    MsgBuf* buf = newBuf(task, &bye);
    // The kept SIPUA_Term_Ind starts with the call reference, and a buffer too short to hold one
    // is not read. The copy has to be made before kept itself is posted further down, because
    // posting gives the buffer away.
    if (kept->len >= sizeof(SipCallRef)) memcpy(&bye->ref, fsm_msgData(kept), sizeof(SipCallRef));
    SipReason_set(&bye->reason, 8, 0, "");
    // The stack gets the end of the call in two steps, first the bye and then the termination
    // indication that termInd held back while the transfer was still running.
    post(task, SIPUA_Bye_Ind, stackOf(p), buf);
    post(task, SIPUA_Term_Ind, stackOf(p), kept);
}

void orphanDropped(void* ctx, MsgBuf* kept) {
    // The kept indication is discarded unseen by the stack. The way of releasing it depends on
    // whether a message is being handled, as in orphanEnded.
    auto* p = static_cast<SipUaData*>(ctx);
    if (p->task)
        fsm_returnMsgBuf(p->task, kept);
    else
        sys_freeBuf(kept);
}

// The port is a small value built afresh for each call into the orphan table. Its context is p, so
// p must outlive that call.
SipOrphanPort orphanPort(SipUaData* p) { return SipOrphanPort{p, orphanEnded, orphanDropped}; }

// ---- record life ------------------------------------------------------------------------------

void reinit(SipUaData* p) {
    // Brings the record back to its unconfigured state, both from construct and at the end of a
    // reset. The buffers behind active, pending, authCtx and authState must already exist, and the
    // orphan table must be initialised, because they are written or walked here. The addresses,
    // instanceText and the dialog and registration counts are left alone.
    SipDialogMap_init(&p->map);
    const SipOrphanPort port = orphanPort(p);
    // Kept indications go out through orphanDropped, which looks at p->task. WaitTrLayIdle
    // therefore makes sure that p->task is set before it calls reinit.
    SIPUA_orphanedReferSubsForgetAll(&p->orphans, &port, p->log);
    p->optionsPending = 0;
    p->ipVersion = -1;
    p->outstandingNotices = p->outstandingDialogAnswers = p->unregisterAnswers = 0;
    p->pendingStored = 0;
    p->gruuInUse = p->instanceEnabled = p->iceFlag = p->forceProxy = 0;
    p->instanceValue[0] = '\0';
    memset(p->active, 0, sizeof *p->active);
    memset(p->pending, 0, sizeof *p->pending);
    for (int i = 0; i < kProfiles; ++i) SIPAUTH_init(&p->authCtx[i]);
    p->reg.gruu[0] = '\0';
    p->reg.bOutbound = 0;
    SipUaRegController_reset(&p->reg, p->log);
    SIPAUTH_resetState(p->authState);
    p->proxyChallengeActive = 0;
    p->messageCSeq = 1;
    g_free(p->keptRegister);
    // Clearing the pointer after the free lets keepRegister allocate again and makes registerRes
    // ignore a late answer to a REGISTER from before the reset.
    p->keptRegister = nullptr;
    SipAllowTable_init(&p->allow);
    SipSupportedTable_init(&p->supported);
}

// ---- the build state lent to request completion -----------------------------------------------

const char* dialogProxyOf(void* owner, const SipMsg* request) {
    // A callback for the request builder, where owner is the SipUaData that fillBuildState stored.
    // The text returned lies inside the map entry and is valid only as long as that entry is. A
    // request that belongs to no dialog gives null.
    auto* p = static_cast<SipUaData*>(owner);
    const int i = SipDialogMap_findByMsg(&p->map, request);
    return i >= 0 ? p->map.aSipDialogs[i].szOutboundProxy : nullptr;
}

// Lends the builder a view of the agent. Flags and addresses are copied, while the configuration,
// tables, challenge and authentication data are borrowed pointers into p. The result is meant for
// the stack of one handler and goes stale when a later message changes the agent.
void fillBuildState(SipUaData* p, SipUaBuildState* ua) {
    SipUaBuildState_init(ua);
    ua->config = p->active;
    ua->ipVersion = p->ipVersion;
    localAddr(0, &ua->localAddrV4);
    localAddr(1, &ua->localAddrV6);
    ua->supported = &p->supported;
    ua->gruuInUse = p->gruuInUse;
    ua->gruu = p->reg.gruu;
    ua->outboundOn = p->reg.bOutbound;
    ua->instanceEnabled = p->instanceEnabled;
    ua->instanceValue = p->instanceValue;
    ua->iceFlag = p->iceFlag;
    ua->proxyChallengeActive = p->proxyChallengeActive;
    ua->storedChallenge = p->storedChallenge;
    ua->authState = p->authState;
    ua->authContext = &p->authCtx[0];
    // Chosen anew from the active configuration at every fill, so a proxy change made by activate
    // reaches the next request without further work.
    ua->defaultOutboundProxy = SipUaRegController_defaultProxy(&p->reg, p->active);
    ua->dialogProxy = dialogProxyOf;
    ua->owner = p;
    // Passed by address, so the builder works on the agent's own counter and not on a copy that
    // would be lost with the build state.
    ua->messageCSeq = &p->messageCSeq;
    ua->scratch = p->scratchReq;
}

// ---- configuration ----------------------------------------------------------------------------

void sendConfig(FsmTask* task, uint32_t signal, FsmAddr dest, const SipConfig* cfg, int regIndex = -1) {
    // The receiver gets its own copy in a new buffer, so pending and active can be overwritten
    // while the message is still waiting. A regIndex of 0 or more also labels the copy for one
    // registration instance; the default of -1 leaves the two notice fields as they are in cfg.
    SipConfig* c;
    MsgBuf* buf = newBuf(task, &c);
    SipConfig_copy(c, cfg);
    if (regIndex >= 0) {
        c->noticeProfile = 0;
        c->noticeRegIndex = regIndex;
    }
    post(task, signal, dest, buf);
}

// Announces the pending configuration and counts the confirmations to expect. Go_Inactive and the
// service's SIP_Int_Config_Req are not counted. With the profile in use and toTrLay set, the count
// rises by SIPUA_REG_COUNT + 2: the registrations, the event species and the transaction layer.
// With the profile unused and toTrLay false it rises by 1.
void sendNotices(FsmTask* task, SipUaData* p, bool toTrLay) {
    if (p->pending->profile.inUse) {
        for (int i = 0; i < SIPUA_REG_COUNT; ++i) {
            sendConfig(task, SIP_Config_Notice_Req, regAddr(i), p->pending, i);
            ++p->outstandingNotices;
        }
    }
    postEmpty(task, SipEvNotify_Go_Inactive, kEvNotify);
    sendConfig(task, SIP_Config_Notice_Req, kEvNotify, p->pending);
    ++p->outstandingNotices;
    sendConfig(task, SIP_Int_Config_Req, p->service, p->pending);
    if (toTrLay) {
        sendConfig(task, SIP_Config_Notice_Req, trLayOf(p), p->pending);
        ++p->outstandingNotices;
    }
}

// Makes pending the active configuration and sends it to the dialogs. Whatever compares the old
// configuration with the new one must stand before the SipConfig_copy, and whatever reads
// p->active as the new one must stand after it. The caller looks after the state change, since
// configureReady stays in Ready while the other callers have the dialogs' answers counted in
// WaitDialogCfg.
void activate(FsmTask* task, SipUaData* p) {
    // The host text of the credentials is that of the configuration being
    // activated: the first configuration arrives before any IP version is known.
    NetAddr local;
    const int ipVersion = p->pending->profile.ipVersion;
    localAddr(ipVersion, &local);
    if (NetAddr_isAddrAny(&local))
        NetAddr_initAsLoopback(&local, ipVersion == 1 ? NET_ADDR_TYPE_IPV6 : NET_ADDR_TYPE_IPV4);
    // Takes both configurations, so it has to run while active still holds the old one.
    SipUa_updateGlobalAuth(&p->authCtx[0], p->pending, p->active, ipVersion, &local, p->log);
    if (p->pending->profile.inUse) {
        // The GRUU held so far is dropped when the first outbound proxy differs, and it stays
        // empty until SIPUA_Set_Gruu brings a new one. After the copy below, both texts would be
        // equal and the change would go unnoticed.
        if (strcmp(p->pending->profile.aszOutboundProxy[0], p->active->profile.aszOutboundProxy[0]) != 0)
            p->reg.gruu[0] = '\0';
        p->reg.bOutbound = p->pending->bOutbound;
    }
    SipConfig_copy(p->active, p->pending);
    p->ipVersion = p->active->profile.ipVersion;
    p->stack = fromCfg(p->active->stackAddr);
    p->trLay = fromCfg(p->active->trLayAddr);
    for (int i = 0; i < p->active->optionCount && i < SIP_MAX_OPTIONS; ++i) {
        const int o = p->active->optionList[i];
        if (o == SIP_OPTION_DIALOG_EVENT) {
            char* ev;
            MsgBuf* buf = fsm_getBuf(task, SIPUA_URI_TEXT);
            ev = static_cast<char*>(fsm_msgData(buf));
            // The whole buffer is cleared because the receiver gets all SIPUA_URI_TEXT bytes, not
            // just the seven that "dialog" and its terminator take up.
            memset(ev, 0, SIPUA_URI_TEXT);
            g_strlcpy(ev, "dialog", SIPUA_URI_TEXT);
            post(task, SIPUA_Set_Allow_Event, dialogAddr(0), buf);
        } else if (o < SIP_OPTION_REFER || o > SIP_OPTION_NONE) {
            // An option outside SIP_OPTION_REFER to SIP_OPTION_NONE is only logged; the rest of
            // the list is still processed.
            SIPUA_WARNING();
        }
    }
    SIPUA_setCapabilityFlags(&p->allow, &p->supported, p->active);
    p->gruuInUse =
        hasOption(p->active, SIP_OPTION_GRUU) || SipServerQuirks_isSet(&p->active->serverQuirks, SIP_QUIRK_GRUU10);
    p->iceFlag = p->active->profile.iceEnabled;
    p->forceProxy = p->active->bForceProxy;
    for (uint32_t i = 0; i < p->dialogCount; ++i) sendConfig(task, SIP_Int_Config_Req, dialogAddr(int(i)), p->active);
    // WaitDialogCfg counts this down by one for each dialog's SIP_Config_Cnf. It must equal the
    // number of requests sent by the loop above, or the configuration would stall or move on too
    // early.
    p->outstandingDialogAnswers = int32_t(p->dialogCount);
}

// Returns the configuration of the current message, or null when there is none to read, in which
// case callers leave the state unchanged. An address other than our own in uaAddr only gives a
// warning, and the configuration is used all the same.
const SipConfig* takeConfig(FsmTask* task, SipUaData* p) {
    const SipConfig* cfg = payload<const SipConfig>(task);
    if (!cfg) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa() E configuration too short");
        return nullptr;
    }
    fsm_setLogLevel(p->log, fsm_logLevelFromTrace(task));
    if (!sameAddr(fromCfg(cfg->uaAddr), p->self)) SIPUA_WARNING();
    return cfg;
}

// First configuration, or the first after a reset. The transaction layer gets no notice here,
// because WaitDialogCfg sends it the full configuration once the dialogs have answered. The chain
// is Idle, WaitDialogCfg, WaitTrLayCfg, Ready.
void configureIdle(FsmTask* task, SipUaData* p) {
    const SipConfig* cfg = takeConfig(task, p);
    if (!cfg) return;
    SipConfig_copy(p->pending, cfg);
    // Taken over only on this path, so the instance value stays the same through later
    // reconfigurations in Ready until a reset clears it.
    if (cfg->instanceIdValid) {
        p->instanceEnabled = 1;
        g_strlcpy(p->instanceValue, cfg->instanceId, sizeof p->instanceValue);
    }
    p->service = fromCfg(cfg->serviceAddr);
    // A service address that is unset or has species 0 falls back to instance 0 of SipService, so
    // sendNotices has somewhere to send.
    if (!isSet(p->service) || p->service.specId == 0) p->service = FsmAddr{SPEC_SipService, 0};
    setState(p, WaitDialogCfg);
    sendNotices(task, p, false);
    activate(task, p);
}

// A new configuration while running. It is activated at once with the state still Ready, where the
// dialogs' confirmations are ignored. When the last notice is confirmed, noticeConfirmed activates
// it again and enters WaitDialogCfg, or marks it as stored if a dialog is still in use.
void configureReady(FsmTask* task, SipUaData* p) {
    const SipConfig* cfg = takeConfig(task, p);
    if (!cfg) return;
    // The waiting states swallow SIP_Config_Notice_Cnf without counting, so the number left from
    // the first configuration would otherwise be added to the notices sent below and the last
    // confirmation would never be recognised.
    p->outstandingNotices = 0;
    if (hasOption(cfg, SIP_OPTION_GRUU) || SipServerQuirks_isSet(&cfg->serverQuirks, SIP_QUIRK_GRUU10))
        p->gruuInUse = 1;
    if (cfg->profile.inUse) p->reg.bOutbound = cfg->bOutbound;
    p->forceProxy = cfg->bForceProxy;
    SipConfig_copy(p->pending, cfg);
    sendNotices(task, p, true);
    activate(task, p);
}

void noticeConfirmed(FsmTask* task, SipUaData* p) {
    if (p->outstandingNotices <= 0) {
        SIPUA_WARNING();
        return;
    }
    // Only the last confirmation acts. With four notices outstanding, the first three return here
    // at 3, 2 and 1, and the fourth brings the count to 0 and goes on.
    if (--p->outstandingNotices > 0) return;
    if (SipDialogMap_allFree(&p->map)) {
        fsm_log(p->log, FSM_LOG_TRACE, "SipUa() Cfg rcvd activated - all dialogs are free.");
        activate(task, p);
        setState(p, WaitDialogCfg);
    } else {
        fsm_log(p->log, FSM_LOG_TRACE, "SipUa() Storing pending Cfg");
        // A dialog is still in use, so the state change waits. termInd repeats the activation when
        // it frees the last dialog.
        p->pendingStored = 1;
    }
}

// Copies one request from the application to the SIPUA_REG_COUNT registration instances of the
// profile. An index outside the known profiles is logged and treated as 0, so with profile 0 the
// copies go to instances 0 to SIPUA_REG_COUNT - 1.
void passRegisterReq(FsmTask* task, SipUaData* p, bool forceWait) {
    const auto* r = payload<const SipUaRegisterReq>(task);
    if (!r) return;
    if (r->instance[0]) {
        // The latest non-empty instance text is kept because inviteReq puts it into later INVITE
        // requests. A request without one leaves the previous text in place.
        g_free(p->instanceText);
        p->instanceText = g_strdup(r->instance);
    }
    const int profile = r->profile >= 0 && r->profile < kProfiles ? r->profile : 0;
    if (profile != r->profile) SIPUA_WARNING();
    for (int i = 0; i < SIPUA_REG_COUNT; ++i) {
        SipUaRegisterReq* copy;
        MsgBuf* buf = newBuf(task, &copy);
        memcpy(copy, r, sizeof *copy);
        // Set in the states before Ready, where the registrations have not yet been given the
        // configuration that WaitTrLayCfg sends them.
        if (forceWait) copy->waitForNewConfig = 1;
        post(task, SIP_Register_Req, regAddr(SIPUA_REG_COUNT * profile + i), buf);
    }
}

// ---- reset and unregister ---------------------------------------------------------------------

void startReset(FsmTask* task, SipUaData* p) {
    // First half of the reset: the users of the transaction layer are stopped first, and the layer
    // itself follows from WaitDialogIdle after the last dialog has answered. This is why the layer
    // gets no request here.
    setState(p, WaitDialogIdle);
    // Starts from 0 because WaitDialogIdle counts upwards. Without this line, a remainder from an
    // interrupted configuration would spoil the comparison with dialogCount.
    p->outstandingDialogAnswers = 0;
    p->proxyChallengeActive = 0;
    postEmpty(task, SIP_Reset_To_Idle_Req, kEvNotify);
    postEmpty(task, SIP_Reset_To_Idle_Req, kOoSession);
    postEmpty(task, SIP_Reset_To_Idle_Req, FsmAddr{SPEC_SipService, 0});
    for (uint32_t i = 0; i < p->regCount; ++i) postEmpty(task, SIP_Reset_To_Idle_Req, regAddr(int(i)));
    for (uint32_t i = 0; i < p->dialogCount; ++i) postEmpty(task, SIP_Reset_To_Idle_Req, dialogAddr(int(i)));
}

// ---- own answers ------------------------------------------------------------------------------

// Builds the answer to a received request in place and sends it to the layer.
// extra: adds headers to the answer (may be null).
template <typename Extra>
void answer(FsmTask* task, SipUaData* p, const SipTransUserMsg* u, int status, const char* reason, Extra extra) {
    // Refuses to build an answer to something that is not a request, or with a status outside 100
    // to 699. Nothing is sent then, and the caller is not told.
    if (!SipMsg_isRequest(&u->Msg) || status < 100 || status > 699 || !reason) {
        SIPUA_WARNING();
        return;
    }
    SipTransUserMsg* out;
    MsgBuf* buf = newBuf(task, &out);
    if (!SipMsg_initResponse(&out->Msg, &u->Msg, uint16_t(status), reason)) {
        SIPUA_WARNING();
        // The buffer was taken before the response could be built, so a failure has to hand it
        // back.
        fsm_returnMsgBuf(task, buf);
        return;
    }
    // Runs on the finished response just before it is posted. As the call is made inside answer,
    // the lambdas may capture the caller's local variables by reference.
    extra(&out->Msg);
    out->iTransId = u->iTransId;
    out->iUserRef = SIPUA_OWN_ANSWER_COOKIE;
    NetAddr_copy(&out->RemoteAddr, &u->RemoteAddr);
    NetAddr_copy(&out->LocalAddr, &u->LocalAddr);
    out->bSecure = u->bSecure;
    out->bTlsVerified = u->bTlsVerified;
    out->iProfile = 0;
    // A status of 100 to 199 goes out as provisional and leaves the transaction open for another
    // answer; 200 and above is final.
    post(task, status < 200 ? SIPTrans_Prov_Res : SIPTrans_Res, trLayOf(p), buf);
}
void answer(FsmTask* task, SipUaData* p, const SipTransUserMsg* u, int status, const char* reason) {
    answer(task, p, u, status, reason, [](SipMsg*) {});
}

// Adds one text value to a header that can occur several times. The slot is claimed first and the
// text stored second, so when the pool is full the slot is removed again and the message keeps no
// entry without text. False means that nothing was added.
bool addTextEntry(SipMsg* m, int id, const char* text) {
    const int i = SipMsg_addMultiHeader(m, id);
    if (i < 0) return false;
    SipHdrSlot* s = SipMsg_getHeaderAt(m, id, uint32_t(i));
    s->text.text = StrPool_addString(&m->pool, text);
    if (!s->text.text) {
        SipMsg_removeHeaderEntry(m, id, uint32_t(i));
        return false;
    }
    // Bit 0 marks the text as present. Readers such as incomingInvite test it before they touch
    // the pointer.
    s->text.flags = 1;
    return true;
}

// ---- routing helpers --------------------------------------------------------------------------

const char* eventOf(const SipMsg* m) {
    // Null stands for both a missing Event header and one without a value. The text belongs to the
    // message and must not be used after it.
    const SipHdrSlot* s = SipMsg_getHeader(m, SIPHDR_EVENT);
    return s && (s->textParams.flags & 1) ? s->textParams.text : nullptr;
}

// True only when the header is present and says false. A REFER without a Refer-Sub header
// therefore counts as one that wants its subscription.
bool referSubFalse(const SipMsg* m) {
    const SipHdrSlot* s = SipMsg_getHeader(m, SIPHDR_REFER_SUB);
    return s && (s->referSub.flags & 1) && !s->referSub.value;
}

bool uriText(const SipMsg* m, int id, char* out, size_t size) {
    // Set before the checks so that a missing header leaves an empty string. messageIndication
    // depends on this, as it ignores the result.
    out[0] = '\0';
    const SipHdrSlot* s = SipMsg_getHeader(m, id);
    if (!s || !(s->nameAddr.flags & 1)) return false;
    return SipUrl_encodeToString(&s->nameAddr.nameAddr.url, out, uint32_t(size), &m->pool) >= 0;
}

// A response's own dialog: our tag is in From (a request we sent reads the same).
int findOwn(const SipUaData* p, const SipMsg* ourRequest) {
    // Looks up the dialog of a request that we sent, by Call-ID and our own tag. If either side
    // lacks the tag, the Call-ID alone decides, and the first matching entry wins.
    const char* callId = SipUa_callId(ourRequest);
    const char* local = SipUa_fromTag(ourRequest);
    if (!callId) return -1;
    for (int i = 0; i < p->map.count; ++i) {
        const SipDialogMapEntry* e = &p->map.aSipDialogs[i];
        if (!e->bUsed || !e->Id.szCallId || strcmp(e->Id.szCallId, callId) != 0) continue;
        if (!e->Id.szLocalTag || !local || strcmp(e->Id.szLocalTag, local) == 0) return i;
    }
    return -1;
}

// Routes by the cookie's owner kind: 1, 3, 4, 5. False when the kind is another.
bool routeByOwnerKind(FsmTask* task, SipUaData* p, int32_t cookie) {
    const int kind = SipUa_cookieKind(cookie);
    const int inst = SipUa_cookieInstance(cookie);
    switch (kind) {
    case SIPUA_TU_REG:
        // The cast turns a negative instance into a very large number, so one comparison catches
        // both ends. The result is still true, meaning that the message has been dealt with and
        // the caller must not route it elsewhere.
        if (uint32_t(inst) >= p->regCount) {
            fsm_log(p->log, FSM_LOG_ERROR, "SipUa(ind=%d) F Invalid wInd: %d/%s", int(p->self.instance), inst,
                    fsm_getSignalName(task->signal));
            return true;
        }
        forward(task, regAddr(inst));
        return true;
    case SIPUA_TU_EVNOTIFY: forward(task, kEvNotify); return true;
    case SIPUA_TU_SERVICE: forward(task, FsmAddr{SPEC_SipService, uint32_t(inst)}); return true;
    case SIPUA_TU_OOSESSION: forward(task, FsmAddr{SPEC_SipOoSessionInfo, uint32_t(inst)}); return true;
    default: return false;
    }
}

// The fallback when the dialog map gives no match: the cookie itself names the dialog instance. It
// needs the dialog kind and an instance below dialogCount; anything else is logged and dropped.
void toDialogByCookie(FsmTask* task, SipUaData* p, int32_t cookie) {
    const int inst = SipUa_cookieInstance(cookie);
    if (SipUa_cookieKind(cookie) != SIPUA_TU_DIALOG || uint32_t(inst) >= p->dialogCount) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa(ind=%d) F Invalid wInd: %d/%s", int(p->self.instance), inst,
                fsm_getSignalName(task->signal));
        return;
    }
    forward(task, dialogAddr(inst));
}

void messageRej(FsmTask* task, SipUaData* p, int32_t cookie, int status, const char* reason) {
    SipUaMessageRej* r;
    MsgBuf* buf = newBuf(task, &r);
    r->ref = SipCallRef{-1, -1, cookie};
    SipReason_set(&r->reason, SIP_REASON_NONE, status, "");
    // The reason may be null and can come from the network, so it is replaced by an empty string
    // and cut to 254 characters plus the terminator.
    g_strlcpy(r->reason.text, reason ? reason : "", 255);
    post(task, SIP_Message_Rej, stackOf(p), buf);
}

// The cookie the MESSAGE's sender gave: the low bits of its kind-6 cookie.
int32_t messageOwnCookie(int32_t tuCookie) { return tuCookie & 0x7fff; }

// Reports a REFER that asked for no subscription to the stack, with no call attached. The URLs are
// copied into the pool inside the outgoing message because the received one does not outlive this
// handling. Both are initialised first, so a missing header leaves an empty URL.
void referInd(FsmTask* task, SipUaData* p, const SipMsg* refer) {
    SipUaReferInd* r;
    MsgBuf* buf = newBuf(task, &r);
    r->ref = SipCallRef{-1, -1, 0};
    SipUaPayloadPool_init(&r->pool);
    SipUrl_init(&r->referTo);
    SipUrl_init(&r->referredBy);
    if (const SipHdrSlot* s = SipMsg_getHeader(refer, SIPHDR_REFER_TO))
        if (s->nameAddr.flags & 1) SipUrl_copy(&r->referTo, &r->pool.pool, &s->nameAddr.nameAddr.url, &refer->pool);
    if (const SipHdrSlot* s = SipMsg_getHeader(refer, SIPHDR_REFERRED_BY))
        if (s->nameAddr.flags & 1) SipUrl_copy(&r->referredBy, &r->pool.pool, &s->nameAddr.nameAddr.url, &refer->pool);
    r->instance = int32_t(p->self.instance);
    r->bFromDialog = 0;
    post(task, SIPUA_Refer_Ind, stackOf(p), buf);
}

// ---- requests ---------------------------------------------------------------------------------

void requestInDialog(FsmTask* task, SipUaData* p, const SipTransUserMsg* u, int idx) {
    const SipMsg* m = &u->Msg;
    const int method = SipMsg_getMethod(m);
    switch (method) {
    case SIPMETHOD_INVITE:
        // The request matches a dialog we know but carries no To tag, so it is no re-INVITE. It is
        // answered as a loop and the dialog does not see it.
        if (!SipUa_toTag(m)) {
            answer(task, p, u, 482, "Loop Detected");
            return;
        }
        forward(task, dialogAddr(idx));
        return;
    case SIPMETHOD_ACK:
    case SIPMETHOD_CANCEL:
    case SIPMETHOD_BYE:
    case SIPMETHOD_INFO:
    case SIPMETHOD_UPDATE: forward(task, dialogAddr(idx)); return;
    case SIPMETHOD_PRACK:
        fsm_log(p->log, FSM_LOG_INFO, "SipUa(ind=%d) received a PRACK", int(p->self.instance));
        [[fallthrough]];  // as NOTIFY
    case SIPMETHOD_NOTIFY:
    case SIPMETHOD_BENOTIFY: {
        const char* ev = eventOf(m);
        // Only notifications of the "refer" event belong to the dialog that sent the REFER. Those
        // with another event or none go to the event species.
        if (ev && strcmp(ev, "refer") == 0)
            forward(task, dialogAddr(idx));
        else
            forward(task, kEvNotify);
        return;
    }
    case SIPMETHOD_REFER:
        if (referSubFalse(m))
            referInd(task, p, m);
        else
            forward(task, dialogAddr(idx));
        return;
    default:
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa(ind=%d) ######### Not imp in dialog ##########", int(p->self.instance));
        answer(task, p, u, 501, "Not Implemented");
    }
}

// Decides whether an option tag from a Require header is one we can honour. The fixed list comes
// first, then the supported table, where a tag that is known but switched off counts as refused.
// Case is ignored.
bool requireAccepted(const SipUaData* p, const char* tag) {
    static const char* const kAlways[] = {"com.sovrak.sdp.extensions.v1", "com.sovrak.sdp.duo.enable",
                                          "com.sovrak.sdp.bfcp.udp"};
    if (!tag) return false;
    for (const char* a : kAlways)
        if (g_ascii_strcasecmp(a, tag) == 0) return true;
    for (const SipCapabilityRow& r : p->supported.rows)
        if (g_ascii_strcasecmp(r.name, tag) == 0) return r.enabled != 0;
    return false;
}

// Checks a new INVITE step by step and gives the first failing step's answer. No dialog entry
// exists until allocIncoming succeeds, so the earlier steps can just answer and return, while a
// failure after it must also free the entry.
void incomingInvite(FsmTask* task, SipUaData* p, const SipTransUserMsg* u) {
    const SipMsg* m = &u->Msg;
    const int ind = int(p->self.instance);
    // 1. Every required option tag must be ours.
    const char* unsupported[SIPMSG_MAX_ENTRIES];
    int nUnsupported = 0;
    const uint32_t nRequire = SipMsg_numHeaders(m, SIPHDR_REQUIRE);
    for (uint32_t i = 0; i < nRequire; ++i) {
        const SipHdrSlot* s = SipMsg_getHeaderAt(m, SIPHDR_REQUIRE, i);
        const char* tag = s && (s->text.flags & 1) ? s->text.text : nullptr;
        if (!tag || requireAccepted(p, tag)) continue;
        fsm_log(p->log, FSM_LOG_INFO, "SipUa() Found Unsupported REQUIRE header (%d) %s", int(i), tag);
        // Only pointers into the received message are collected. addTextEntry copies the text into
        // the answer's own pool, so nothing refers to the request once the answer is posted.
        unsupported[nUnsupported++] = tag;
    }
    if (nUnsupported) {
        fsm_log(p->log, FSM_LOG_INFO, "SipUa(ind=%d) Found Require Header: send 420", ind);
        answer(task, p, u, 420, "Bad Extension", [&](SipMsg* r) {
            for (int i = 0; i < nUnsupported; ++i)
                if (!addTextEntry(r, SIPHDR_UNSUPPORTED, unsupported[i])) break;  // as many as fit
        });
        return;
    }
    // 2. A To tag names a dialog we do not have.
    if (SipUa_toTag(m)) {
        fsm_log(p->log, FSM_LOG_INFO, "SipUa(ind=%d) SIPUA_handleRecvRequest 1 - dont like the to-Tag", ind);
        answer(task, p, u, 481, "Call/Transaction Does Not Exist");
        return;
    }
    // 3. Contact and a sound body.
    const bool noContact = SipMsg_numHeaders(m, SIPHDR_CONTACT) == 0;
    // A missing Contact and a body that the decoder had to drop lead to the same 400; only the log
    // tells them apart.
    if (noContact || m->bContentDropped) {
        if (noContact)
            fsm_log(p->log, FSM_LOG_ERROR, "SipUa() E Incoming INVITE is missing Contact");
        else
            fsm_log(p->log, FSM_LOG_ERROR, "SipUa() E Incoming INVITE has error in content: %s", "body dropped");
        fsm_log(p->log, FSM_LOG_INFO, "SipUa(ind=%d) SIPUA_handleRecvRequest 2", ind);
        answer(task, p, u, 400, "Bad Request");
        return;
    }
    // 4. The profile.
    const int profile = SipUaRegController_profileOf(&p->reg, m);
    // 5. Force proxy: a direct INVITE is sent to the proxy.
    if (p->forceProxy && SipMsg_numVia(m) == 1) {
        // A request that came through a proxy carries at least two Via headers, the caller's and
        // the proxy's. Exactly one means that the caller addressed us directly, and the 305 names
        // the default proxy in its Contact.
        fsm_log(p->log, FSM_LOG_INFO, "SipUa() Incoming INVITE has single Via; no use of proxy");
        const char* proxy = SipUaRegController_defaultProxy(&p->reg, p->active);
        answer(task, p, u, 305, "Use Proxy", [&](SipMsg* r) {
            const int i = SipMsg_addMultiHeader(r, SIPHDR_CONTACT);
            if (i < 0) return;
            SipHdrSlot* c = SipMsg_getHeaderAt(r, SIPHDR_CONTACT, uint32_t(i));
            SipUrl_init(&c->contact.nameAddr.url);
            c->contact.nameAddr.url.host = StrPool_addString(&r->pool, proxy);
            c->contact.flags = 1;
        });
        return;
    }
    // 6. A dialog for it.
    fsm_log(p->log, FSM_LOG_DEBUG, "SipUa(ind=%d) SIPUA_handleRecvRequest 3", ind);
    const int idx = SipDialogMap_allocIncoming(&p->map, m);
    if (idx < 0) {
        fsm_log(p->log, FSM_LOG_INFO, "SipUa(ind=%d) SIPUA_handleRecvRequest 4", ind);
        // The map has no free entry. The caller gets a 503 and no state is left behind.
        answer(task, p, u, 503, "Service Unavailable");
        return;
    }
    // 7. Hand it to that dialog.
    SipDialogRecvInviteReq* r;
    MsgBuf* buf = newBuf(task, &r);
    // The stack has given this call no identifiers yet, so the first two fields are 0 and the
    // third carries the transaction number.
    r->ref = SipCallRef{0, 0, u->iTransId};
    r->secure = u->bSecure;
    r->tlsVerified = u->bTlsVerified;
    SipMsg_copy(&r->invite, m);
    r->dialogNumber = idx;
    // Draws again until no dialog in the map uses the tag, since lookups tell dialogs apart by it.
    do {
        SIP_generateTag(r->localTag, sizeof r->localTag);
    } while (SipDialogMap_tagInUse(&p->map, r->localTag));
    r->profile = profile;
    p->map.aSipDialogs[idx].profile = profile;
    // The entry was claimed above, so this path has to undo it as well: the buffer goes back, the
    // map entry is freed, and then the caller gets its 503. Without the free, the entry would stay
    // in use with no dialog working on it.
    if (!SipDialogMap_setLocalTag(&p->map, idx, r->localTag)) {
        fsm_returnMsgBuf(task, buf);
        SipDialogMap_free(&p->map, idx);
        answer(task, p, u, 503, "Service Unavailable");
        return;
    }
    // Three times -1 means that no call is replaced. It stays so when the Replaces header is
    // absent or names a dialog we do not have, and the INVITE is then handed on as an ordinary
    // one.
    r->replaced = SipCallRef{-1, -1, -1};
    if (const SipHdrSlot* rep = SipMsg_getHeader(m, SIPHDR_REPLACES)) {
        const char* toTag = SipParams_getValue(&rep->textParams.params, &m->pool, "to-tag", SIP_PARAM_MODE_HEADER);
        const char* fromTag = SipParams_getValue(&rep->textParams.params, &m->pool, "from-tag", SIP_PARAM_MODE_HEADER);
        const int found = (rep->textParams.flags & 1)
                              ? SipDialogMap_findByReplaces(&p->map, rep->textParams.text, toTag, fromTag)
                              : -1;
        // The INVITE's own entry is already in the map by now, so a match with it is not taken for
        // the call to be replaced.
        if (found >= 0 && found != idx) {
            fsm_log(p->log, FSM_LOG_TRACE, "SipUa(ind=%d) Dialog has Replaces, found index %d in DialogMap", ind,
                    found);
            const SipDialogMapEntry* e = &p->map.aSipDialogs[found];
            r->replaced = SipCallRef{e->userID, e->stackID, e->cookie};
        } else {
            fsm_log(p->log, FSM_LOG_TRACE, "SipUa(ind=%d) Dialog in Replaces not found in DialogMap", ind);
        }
    }
    post(task, SIPUA_Recv_Invite_Req, dialogAddr(idx), buf);
}

// Handles a "refer" NOTIFY whose dialog has already ended while its transfer was still running.
// The orphan table is searched by Call-ID. Once SIP_processReferNotify reports true, the entry is
// terminated, which makes orphanEnded send the bye and the delayed indication. The NOTIFY gets 200
// in either case.
void orphanNotify(FsmTask* task, SipUaData* p, const SipTransUserMsg* u) {
    const char* callId = SipUa_callId(&u->Msg);
    const int i = SIPUA_orphanedReferSubFind(&p->orphans, callId);
    if (i < 0) {
        fsm_log(p->log, FSM_LOG_INFO, "N We do not have an orphaned refer sub on %s", callId ? callId : "");
        answer(task, p, u, 481, "Subscription Does Not Exist");
        return;
    }
    // The identifiers stay at -1 when the kept indication is missing or too short. They are copied
    // out before the entry is terminated, because orphanEnded then gives the kept buffer away.
    int32_t ids[3] = {-1, -1, -1};
    MsgBuf* kept = p->orphans.e[i].kept;
    if (kept && kept->len >= sizeof(SipCallRef)) {
        const auto* ref = static_cast<const SipCallRef*>(fsm_msgData(kept));
        ids[0] = ref->userID;
        ids[1] = ref->stackID;
        ids[2] = ref->cookie;
    }
    const FsmAddr stack = stackOf(p);
    if (SIP_processReferNotify(task, stack.specId, stack.instance, &u->Msg, ids, p->scratchReq)) {
        const SipOrphanPort port = orphanPort(p);
        SIPUA_orphanedReferSubTerminate(&p->orphans, i, &port);
    }
    answer(task, p, u, 200, "OK");
}

// Passes the user name and lifetime of a REGISTER to the stack and keeps a copy of the request,
// since the answer comes later with SIP_Register_Res and has to be built from the original
// headers.
void keepRegister(FsmTask* task, SipUaData* p, const SipTransUserMsg* u) {
    SipUaRegisterInd* r;
    MsgBuf* buf = newBuf(task, &r);
    if (const SipHdrSlot* to = SipMsg_getHeader(&u->Msg, SIPHDR_TO))
        if ((to->nameAddr.flags & 1) && to->nameAddr.nameAddr.url.user)
            g_strlcpy(r->user, to->nameAddr.nameAddr.url.user, sizeof r->user);
    r->transId = u->iTransId;
    const SipHdrSlot* exp = SipMsg_getHeader(&u->Msg, SIPHDR_EXPIRES);
    r->expires = exp && (exp->number.flags & 1) ? int32_t(exp->number.value) : int32_t(kDefaultExpires);
    // Allocated on first use and then reused, so one block serves all REGISTER requests until a
    // reset or destruct frees it.
    if (!p->keptRegister) p->keptRegister = static_cast<SipTransUserMsg*>(g_malloc0(sizeof(SipTransUserMsg)));
    SipTransUserMsg* k = p->keptRegister;
    // A new request has taken the slot, so it may be answered even if the one before it already
    // was.
    p->keptRegisterAnswered = 0;
    k->iTransId = u->iTransId;
    k->iUserRef = u->iUserRef;
    NetAddr_copy(&k->RemoteAddr, &u->RemoteAddr);
    NetAddr_copy(&k->LocalAddr, &u->LocalAddr);
    SipMsg_copy(&k->Msg, &u->Msg);
    k->bSecure = u->bSecure;
    k->bTlsVerified = u->bTlsVerified;
    fsm_log(p->log, FSM_LOG_INFO, "%s: trans_id %d", "SIPUA_sendIncomingRegisterToStack", int(u->iTransId));
    post(task, SIP_Register_Ind, stackOf(p), buf);
}

void messageIndication(FsmTask* task, SipUaData* p, const SipTransUserMsg* u) {
    SipUaMessage* r;
    MsgBuf* buf = newBuf(task, &r);
    // The third field carries the transaction number, as the message belongs to no call.
    r->ref = SipCallRef{-1, -1, u->iTransId};
    uriText(&u->Msg, SIPHDR_TO, r->target, sizeof r->target);
    uriText(&u->Msg, SIPHDR_FROM, r->originator, sizeof r->originator);
    SipBody_fromMsg(&r->body, &u->Msg);
    r->body.boundary[0] = '\0';
    post(task, SIP_Message_Ind, stackOf(p), buf);
}

void requestOutsideDialog(FsmTask* task, SipUaData* p, const SipTransUserMsg* u) {
    const SipMsg* m = &u->Msg;
    const int ind = int(p->self.instance);
    const int method = SipMsg_getMethod(m);
    switch (method) {
    case SIPMETHOD_INVITE: incomingInvite(task, p, u); return;
    case SIPMETHOD_CANCEL:
    case SIPMETHOD_BYE:
    case SIPMETHOD_UPDATE: answer(task, p, u, 481, "Call/Transaction Does Not Exist"); return;
    // SIP does not allow an answer to an ACK, so it is only logged.
    case SIPMETHOD_ACK: fsm_log(p->log, FSM_LOG_ERROR, "SipUa(ind=%d) E Received ACK not inside a dialog", ind); return;
    case SIPMETHOD_REGISTER: keepRegister(task, p, u); return;
    case SIPMETHOD_OPTIONS: answer(task, p, u, 200, "OK"); return;
    case SIPMETHOD_INFO:
        // The answer does not wait for the prober.
        answer(task, p, u, 200, "OK, I will probe as requested");
        forward(task, kTurnProber);
        return;
    case SIPMETHOD_REFER:
        // Tested before the lookup of Refer-To, because a message with the header twice is wrong
        // even if one value can be read.
        if (m->bReferToError) {
            fsm_log(p->log, FSM_LOG_ERROR, "SipUa() E Incomming REFER contains more than one Refer-To header");
            answer(task, p, u, 400, "Bad Request");
        } else if (!SipMsg_getHeader(m, SIPHDR_REFER_TO)) {
            fsm_log(p->log, FSM_LOG_ERROR, "SipUa() E Incomming REFER contains no Refer-To header");
            answer(task, p, u, 400, "Bad Request");
        } else if (referSubFalse(m)) {
            referInd(task, p, m);
        } else {
            // A REFER that expects a subscription is refused here, since outside a dialog there is
            // nothing to carry the notifications.
            answer(task, p, u, 501, "Not yet implemented (outofdialog REFER)");
        }
        return;
    case SIPMETHOD_NOTIFY:
    case SIPMETHOD_BENOTIFY: {
        const char* ev = eventOf(m);
        if (ev && strcmp(ev, "refer") == 0)
            orphanNotify(task, p, u);
        else
            forward(task, kEvNotify);
        return;
    }
    case SIPMETHOD_SUBSCRIBE: forward(task, kEvNotify); return;
    case SIPMETHOD_MESSAGE:
        if (hasOption(p->active, SIP_OPTION_MESSAGE)) {
            // The stack hears of the MESSAGE only if both From and To are present, but the 200 is
            // sent without waiting for the stack.
            if (SipMsg_getHeader(m, SIPHDR_FROM) && SipMsg_getHeader(m, SIPHDR_TO)) messageIndication(task, p, u);
            answer(task, p, u, 200, "OK");
        } else {
            answer(task, p, u, 501, "Not Implemented");
        }
        return;
    default: {
        const char* name = SipMsg_getMethodText(m);
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa(ind=%d) ###### Method Not Impl outside of dialog (%d) %s #########", ind,
                method, name ? name : "");
        answer(task, p, u, 501, "Not Implemented");
    }
    }
}

// Entry for requests from the transaction layer, including the ACK to a 2xx. The dialog map
// decides which of the two request handlers sees the message, so an entry must be in the map
// before its first in-dialog request arrives.
void routeRequest(FsmTask* task, SipUaData* p) {
    const auto* u = payload<const SipTransUserMsg>(task);
    if (!u) return;
    if (!SipMsg_isRequest(&u->Msg)) {
        SIPUA_WARNING();
        return;
    }
    const int idx = SipDialogMap_findByMsg(&p->map, &u->Msg);
    if (idx >= 0)
        requestInDialog(task, p, u, idx);
    else
        requestOutsideDialog(task, p, u);
}

// ---- responses --------------------------------------------------------------------------------

void routeResponse(FsmTask* task, SipUaData* p) {
    // Routes a response in a fixed order: first by the owner kind in the cookie, then through the
    // dialog map, then by Call-ID and local tag for CANCEL and BYE, and last by the dialog
    // instance in the cookie.
    const auto* u = payload<const SipTransUserMsg>(task);
    if (!u) return;
    const SipMsg* m = &u->Msg;
    const int ind = int(p->self.instance);
    // While a proxy challenge is in use, responses are first shown to the authentication code.
    // When it leaves a state that is no longer digest, later requests stop answering the old
    // challenge.
    if (p->proxyChallengeActive && SIPAUTH_handleResponse(m, &p->authCtx[0], p->authState) &&
        !SIPAUTH_isDigest(p->authState))
        p->proxyChallengeActive = 0;
    if (routeByOwnerKind(task, p, u->iUserRef)) return;
    const int method = SipMsg_getCSeqMethod(m);
    const int status = SipMsg_getStatusCode(m);
    int idx = SipDialogMap_findByMsg(&p->map, m);
    // Proxies strip their own Via on the way back, so a response that reaches its sender has one
    // left. More than one means that it was meant for somebody else, and it is dropped.
    if (SipMsg_numVia(m) > 1) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa() E Irregular number of Vias in response");
        return;
    }
    // Applies to 101 to 299. A 180 without a To tag is dropped because it cannot establish a
    // dialog, while a 100 may lack the tag and passes.
    if (method == SIPMETHOD_INVITE && status > 100 && status < 300 && !SipUa_toTag(m)) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa() E Missing tag in response To field");
        return;
    }
    if (idx < 0) {
        if (method == SIPMETHOD_INVITE && status >= 200 && status < 300) {
            fsm_log(p->log, FSM_LOG_TRACE, "SipUa(ind=%d) Got 2XX OK response from non-existing DIALOG, ignoring it!",
                    ind);
            SIPUA_WARNING();
            return;
        }
        if (method == SIPMETHOD_CANCEL || method == SIPMETHOD_BYE) {
            // The full match failed, which can happen when the peer's tag is not the one in the
            // map. These two methods are matched again by Call-ID and our own tag only.
            idx = SipDialogMap_findByCallIdLocalTag(&p->map, m, nullptr);
        } else if (method == SIPMETHOD_NOTIFY) {
            forward(task, kEvNotify);
            return;
        } else if (method == SIPMETHOD_MESSAGE) {
            // A 2xx confirms the MESSAGE to the stack and 300 or above rejects it. A provisional
            // response falls through both tests and is ignored.
            if (status >= 200 && status < 300) {
                SipUaMessageCnf* c;
                MsgBuf* buf = newBuf(task, &c);
                c->ref = SipCallRef{-1, -1, u->iUserRef};
                post(task, SIP_Message_Cnf, stackOf(p), buf);
            } else if (status >= 200) {
                messageRej(task, p, messageOwnCookie(u->iUserRef), status, SipMsg_getReasonPhrase(m));
            }
            return;
        } else {
            const char* name = SipMsg_getMethodText(m);
            fsm_log(p->log, FSM_LOG_ERROR, "SipUa(ind=%d) E Got unknown method '%s', with no matching dialog", ind,
                    name ? name : "");
        }
        if (idx < 0) {
            const char* reason = SipMsg_getReasonPhrase(m);
            fsm_log(p->log, FSM_LOG_ERROR,
                    "SipUa(ind=%d) E Got response %d (%s) for unknown dialog, using cookie as fallback", ind, status,
                    reason ? reason : "");
            // Final attempt for a response that the map could not place, for instance a failure to
            // an INVITE whose entry no longer matches. The cookie went out with the request and
            // still names the dialog.
            toDialogByCookie(task, p, u->iUserRef);
            return;
        }
        forward(task, dialogAddr(idx));
        return;
    }
    // The answer that establishes the call also brings the peer's tag and Contact. They are stored
    // before the dialog is told, so later requests of the dialog match and referReq can name the
    // call in a Replaces header. A full pool is logged, and the dialog still gets the response.
    if (method == SIPMETHOD_INVITE && status >= 200 && status < 300) {
        if (!SipDialogMap_setRemoteTag(&p->map, idx, m))
            fsm_log(p->log, FSM_LOG_ERROR, "SipUa(ind=%d) F Cold not update remote tag, pool exhausted", ind);
        SipDialogMap_setRemoteContact(&p->map, idx, m);
    }
    forward(task, dialogAddr(idx));
}

void route200Ok(FsmTask* task, SipUaData* p) {
    const auto* u = payload<const SipTransUserMsg>(task);
    if (!u) return;
    if (SipMsg_getCSeqMethod(&u->Msg) != SIPMETHOD_INVITE) SIPUA_WARNING();
    int idx = SipDialogMap_findByMsg(&p->map, &u->Msg);
    if (idx >= 0) {
        forward(task, dialogAddr(idx));
        return;
    }
    // A 2xx that fits Call-ID and local tag but not the whole dialog comes from another branch of
    // a forked INVITE. The dialog gets it under a different signal so that it can tell it from its
    // own 200.
    idx = SipDialogMap_findByCallIdLocalTag(&p->map, &u->Msg, nullptr);
    if (idx >= 0) {
        forwardAs(task, SIPUA_Multiple200_Ind, dialogAddr(idx));
        return;
    }
    fsm_log(p->log, FSM_LOG_INFO, "SipUa() Trans200OKInd did not find a dialog, something is fishy!");
}

// ---- challenges and rejections ----------------------------------------------------------------

void sendSetCSeq(FsmTask* task, FsmAddr dest, int32_t cseq, bool withCookie, int32_t cookie) {
    // The payload is plain 32-bit words with the CSeq first. The event species gets 8 bytes with
    // its cookie in the second word, and a dialog gets 4, because its address already says whom
    // the number concerns.
    MsgBuf* buf = fsm_getBuf(task, withCookie ? 8 : 4);
    auto* w = static_cast<int32_t*>(fsm_msgData(buf));
    w[0] = cseq;
    if (withCookie) w[1] = cookie;
    post(task, SIPUA_Set_CSeq, dest, buf);
}

// Answers the first 407 by sending the same request again as a new transaction. The challenge is
// stored and marked active for later requests too, and the owner of the request is told the new
// CSeq so that its next request does not reuse the number.
void proxyChallenge(FsmTask* task, SipUaData* p, const SipTransAuthChallenge* c) {
    SipMsg* req = p->scratchReq;
    SipMsg_copy(req, &c->Request);
    // Headers from the former attempt are removed, so the repeated request cannot carry them next
    // to the new credentials.
    SipMsg_clearMultiHeader(req, SIPHDR_PROXY_AUTHORIZATION);
    SipMsg_clearMultiHeader(req, SIPHDR_WWW_AUTHENTICATE);
    SipMsg_copy(p->storedChallenge, &c->Response);
    p->proxyChallengeActive = 1;
    SIPAUTH_resetNonceCount(p->authState);
    SipHdrSlot* cseq = SipMsg_getHeader(req, SIPHDR_CSEQ);
    if (!cseq) {
        SIPUA_WARNING();
        return;
    }
    // A repeated request needs a higher CSeq than the one challenged. If 7 was refused, 8 goes out
    // and 8 is what the owner is told.
    cseq->cseq.number += 1;
    const int32_t newCSeq = int32_t(cseq->cseq.number);
    SIPUA_sendWithNewBranch(task, req, c->iTransId, c->iUserRef, 0, 0, 0, 0);
    const int method = SipMsg_getMethod(req);
    // These two methods belong to the event species, which needs the cookie to find the
    // subscription. Other requests are looked up in the dialog map, and with no match nobody is
    // told.
    if (method == SIPMETHOD_SUBSCRIBE || method == SIPMETHOD_PUBLISH) {
        sendSetCSeq(task, kEvNotify, newCSeq, true, c->iUserRef);
    } else {
        const int idx = findOwn(p, req);
        if (idx >= 0) sendSetCSeq(task, dialogAddr(idx), newCSeq, false, 0);
    }
}

// Answers a 401 to a MESSAGE by building it afresh from the refused request. Call-ID, addresses,
// body, transaction number and cookie are carried over, so a later response still leads back to
// the original sender.
void resendMessage(FsmTask* task, SipUaData* p, const SipTransAuthChallenge* c) {
    const SipMsg* req = &c->Request;
    const SipHdrSlot* cseq = SipMsg_getHeader(req, SIPHDR_CSEQ);
    if (!cseq) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipUA() SIPUA_handleSIPTransAuthChallenge: Received sipMsg without CSEQ!");
        return;
    }
    if (SipMsg_getMethod(req) != SIPMETHOD_MESSAGE) return;  // an OPTIONS is not sent again
    fsm_log(p->log, FSM_LOG_INFO, "SipUa resending MESSAGE request due to a 401 challenge (cSeq %d)",
            int(cseq->cseq.number));
    char from[SIPUA_URI_TEXT], to[SIPUA_URI_TEXT];
    if (!uriText(req, SIPHDR_FROM, from, sizeof from) || !uriText(req, SIPHDR_TO, to, sizeof to)) {
        SIPUA_WARNING();
        return;
    }
    SipBody* body = static_cast<SipBody*>(g_malloc0(sizeof(SipBody)));
    SipBody_fromMsg(body, req);
    if (!body->contentType[0]) g_strlcpy(body->contentType, "text/plain", sizeof body->contentType);
    const char* callId = SipUa_callId(req);
    SipUaBuildState ua;
    fillBuildState(p, &ua);
    struct SIPUA_Trans_Req* out;
    MsgBuf* buf = newBuf(task, &out);
    // A separate authentication state is used for this one answer, so the proxy state in
    // p->authState keeps its nonce and count.
    SipAuthState* state = static_cast<SipAuthState*>(g_malloc0(sizeof(SipAuthState)));
    SIPAUTH_resetState(state);
    // Three steps that stop at the first failure: build the message, compute the answer to the
    // challenge, add the header. The body text goes into the second step because a digest may
    // cover it.
    bool ok = SIPUA_buildMessage(&ua, &out->msg, callId ? callId : "", from, to, body) &&
              SIPAUTH_handleChallenge(&c->Response, &p->authCtx[0], state, body->length > 0 ? body->text : "") &&
              SIPAUTH_Msg_addAuth(&out->msg, &state->header) > 0;
    // Both blocks are released before the result is looked at, so success and failure share one
    // cleanup and only the message buffer remains to be handled.
    g_free(state);
    g_free(body);
    if (!ok) {
        fsm_returnMsgBuf(task, buf);
        return;
    }
    out->transId = c->iTransId;
    out->cookie = c->iUserRef;
    out->profile = 0;
    post(task, SIPUA_Trans_Req, p->self, buf);
}

void routeChallenge(FsmTask* task, SipUaData* p) {
    const auto* c = payload<const SipTransAuthChallenge>(task);
    if (!c) return;
    const int status = SipMsg_getStatusCode(&c->Response);
    // A request that carried our answer and is challenged again is not sent
    // once more: a server that refuses the credentials would get it forever.
    const bool answered =
        SipMsg_numHeaders(&c->Request, status == 407 ? SIPHDR_PROXY_AUTHORIZATION : SIPHDR_AUTHORIZATION) > 0;
    // The first 407 is answered here for every kind of request, before the cookie is looked at, so
    // the registration and event species do not see it.
    if (status == 407 && !answered) {
        proxyChallenge(task, p, c);
        return;
    }
    // The proxy has refused credentials that we did send. The new challenge is kept, and the owner
    // below is told instead of the request being repeated.
    if (status == 407) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa() E proxy credentials refused (CSeq method %d)",
                SipMsg_getCSeqMethod(&c->Response));
        SipMsg_copy(p->storedChallenge, &c->Response);  // later requests answer its nonce
    }
    // With a 401, the registration, event, service and out-of-dialog species handle their own
    // challenge.
    if (routeByOwnerKind(task, p, c->iUserRef)) return;
    const int method = SipMsg_getMethod(&c->Request);
    if (method == SIPMETHOD_MESSAGE || method == SIPMETHOD_OPTIONS) {
        // A first 401 is answered by resending. A repeated 401 or a refused 407 goes to the stack
        // as a rejection when it concerns a MESSAGE of the application; for an OPTIONS nothing
        // more happens.
        if (!answered && status != 407) {
            resendMessage(task, p, c);
        } else if (method == SIPMETHOD_MESSAGE && SipUa_cookieKind(c->iUserRef) == SIPUA_TU_MESSAGE) {
            const char* reason = SipMsg_getReasonPhrase(&c->Response);
            messageRej(task, p, messageOwnCookie(c->iUserRef), status, reason ? reason : "");
        }
        return;
    }
    const int idx = findOwn(p, &c->Request);
    if (idx >= 0) forward(task, dialogAddr(idx));
}

// The transaction layer could not carry out a request. There may be no SIP message to look at, so
// the cookie alone decides who is told.
void routeRejection(FsmTask* task, SipUaData* p) {
    const auto* r = payload<const SipTransRej>(task);
    if (!r) return;
    switch (SipUa_cookieKind(r->iUserRef)) {
    case SIPUA_TU_DIALOG: toDialogByCookie(task, p, r->iUserRef); return;
    case SIPUA_TU_UA: fsm_log(p->log, FSM_LOG_ERROR, "SipUa_doFwdRegOrDialog, but not expecting TU_UA cookie?"); return;
    case SIPUA_TU_MESSAGE: messageRej(task, p, messageOwnCookie(r->iUserRef), 42, "unknown reason"); return;
    case SIPUA_TU_INVALID:
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa() F Received message with unexpected cookie %u, throwing it ",
                uint32_t(r->iUserRef));
        return;
    default: routeByOwnerKind(task, p, r->iUserRef);
    }
}

// ---- the application's call signals -----------------------------------------------------------

int byStackId(FsmTask* task, SipUaData* p) {
    // Reads the payload as a call reference, so a signal may come this way only if its structure
    // starts with SipCallRef. The result is -1 without a payload or without a matching dialog.
    const auto* ref = payload<const SipCallRef>(task);
    return ref ? SipDialogMap_findByStackId(&p->map, ref->stackID) : -1;
}

// Common path for application signals that need no work here: the message itself goes unchanged to
// the dialog with its stack identifier. An unknown identifier is logged and the message ends here.
void passByStackId(FsmTask* task, SipUaData* p) {
    const int idx = byStackId(task, p);
    if (idx < 0) {
        const auto* ref = payload<const SipCallRef>(task);
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa(ind=%d) F Message for unknown dialog (stackID=%d)", int(p->self.instance),
                ref ? int(ref->stackID) : -1);
        return;
    }
    forward(task, dialogAddr(idx));
}

// Prepares an outgoing call. The payload is completed in place with Call-ID, tag, GRUU contact and
// instance text, and the same message is then forwarded to the dialog that was allocated. Every
// failure that ends the call goes back to the stack as SIPUA_Invite_Rej.
void inviteReq(FsmTask* task, SipUaData* p) {
    auto* r = mutablePayload<SipUaInviteReq>(task);
    if (!r) return;
    auto reject = [&](int kind, int status, const char* text) {
        SipUaInviteRej* j;
        MsgBuf* buf = newBuf(task, &j);
        j->ref = r->ref;
        SipReason_set(&j->reason, kind, status, text);
        j->transferRef = -1;
        post(task, SIPUA_Invite_Rej, stackOf(p), buf);
    };
    if (r->profile != 0) {
        SIPUA_WARNING();
        reject(SIP_REASON_NO_RESOURCE, 503, "internal profile index error");
        return;
    }
    r->instance = p->instanceText ? p->instanceText : "";
    // An unsuitable IP version is only logged. The call goes on with the IPv4 address, because the
    // host choice below takes any value but 1 as IPv4.
    if (p->ipVersion < 0)
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa F IP address type undefined");
    else if (p->ipVersion >= 3)
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa F IP address type unknown (FIX ME!)");
    char host[64];
    localHostText(p->ipVersion == 1 ? 1 : 0, host, sizeof host);
    char callId[128], tag[64];
    // Call-ID and tag are redrawn until the map does not know them, and this has to happen before
    // allocOutgoing enters them.
    do {
        SIPUA_generateCallID(callId, sizeof callId, host);
    } while (SipDialogMap_callIdInUse(&p->map, callId));
    do {
        SIP_generateTag(tag, sizeof tag);
    } while (SipDialogMap_tagInUse(&p->map, tag));
    SipUrl_init(&r->gruuContact);
    // The URL's text is stored in the pool of the message, so it travels with the request. If the
    // GRUU cannot be decoded, the contact is emptied again, so no half-filled URL goes on.
    if (p->gruuInUse && p->reg.gruu[0] && !SipUrl_decodeFromString(&r->gruuContact, p->reg.gruu, &r->pool.pool, true)) {
        SIPUA_WARNING();
        SipUrl_init(&r->gruuContact);
    }
    const int idx = SipDialogMap_allocOutgoing(&p->map, callId, tag, r->profile,
                                               SipUaRegController_defaultProxy(&p->reg, p->active), &r->ref);
    if (idx < 0) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa E Unable to allocate dialog");
        reject(SIP_REASON_NO_RESOURCE, 500, "Resource error");
        return;
    }
    // callId and tag are arrays on this stack frame, so the message needs its own copies in its
    // pool before it is forwarded.
    r->callId = StrPool_addString(&r->pool.pool, callId);
    r->fromTag = StrPool_addString(&r->pool.pool, tag);
    if (!r->callId || !r->fromTag) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa F SIPUA_Invite_Req pool space exhausted");
        // The dialog will not hear of this call, so the entry must be released here or it would
        // remain in use.
        SipDialogMap_free(&p->map, idx);
        reject(SIP_REASON_NO_RESOURCE, 500, "Resource error");
        return;
    }
    forward(task, dialogAddr(idx));
}

// Adds our GRUU contact to the answer of an incoming call before the dialog gets it. An unknown
// dialog skips this step and is logged by passByStackId.
void inviteRes(FsmTask* task, SipUaData* p) {
    auto* r = mutablePayload<SipUaInviteRes>(task);
    if (!r) return;
    const int idx = byStackId(task, p);
    if (idx >= 0 && p->map.aSipDialogs[idx].profile == 0) {
        SipUrl_init(&r->gruuContact);
        if (p->gruuInUse && p->reg.gruu[0] &&
            !SipUrl_decodeFromString(&r->gruuContact, p->reg.gruu, &r->pool.pool, true)) {
            SIPUA_WARNING();
            SipUrl_init(&r->gruuContact);
        }
    } else if (idx >= 0) {
        SIPUA_WARNING();
    }
    passByStackId(task, p);
}

// Passes a REFER to its dialog. With bReplace set, it first adds a Replaces header to the Refer-To
// URL, naming another call of ours that the new call is to take over. If that header cannot be
// built, the REFER is not sent.
void referReq(FsmTask* task, SipUaData* p) {
    auto* r = mutablePayload<SipUaReferReq>(task);
    if (!r) return;
    if (r->bReplace) {
        if (!r->referTo.host && !r->referTo.user) {
            fsm_log(p->log, FSM_LOG_ERROR,
                    "SipUa() unable to send referto with replaces - missing Refer to URI from app!");
            return;
        }
        const int e = SipDialogMap_findByStackId(&p->map, r->replaceStackID);
        if (e < 0) {
            fsm_log(p->log, FSM_LOG_ERROR, "SipUa() dialog entry not found - skipping sending refer");
            return;
        }
        const SipDialogMapEntry* entry = &p->map.aSipDialogs[e];
        // A Replaces value names a dialog by Call-ID and both tags, so a call that has not yet
        // learnt the peer's tag cannot be named.
        if (!entry->Id.szRemoteTag) {
            fsm_log(p->log, FSM_LOG_ERROR, "SipUa() remote tag missing for replaces - skipping sending refer");
            return;
        }
        if (!entry->Id.szLocalTag) {
            fsm_log(p->log, FSM_LOG_ERROR, "SipUa() local tag missing for replaces - skipping sending refer");
            return;
        }
        // The value sits inside a URI, so its separators are escaped: '@' as %40, ';' as %3B and
        // '=' as %3D. Call-ID a1@host with remote tag r and local tag l gives
        // a1%40host%3Bto-tag%3Dr%3Bfrom-tag%3Dl. Our remote tag is the to-tag because the far end
        // of that call reads the header from its own side.
        GString* v = g_string_sized_new(500);
        for (const char* c = entry->Id.szCallId; c && *c && *c != '\r' && *c != '\n'; ++c) {
            if (*c == '@')
                g_string_append(v, "%40");
            else
                g_string_append_c(v, *c);
        }
        g_string_append_printf(v, "%%3Bto-tag%%3D%s%%3Bfrom-tag%%3D%s", entry->Id.szRemoteTag, entry->Id.szLocalTag);
        if (v->len > 499) g_string_truncate(v, 499);
        fsm_log(p->log, FSM_LOG_DEBUG, "SipUa() pEntry->Id.szRemoteTag = %s", entry->Id.szRemoteTag);
        fsm_log(p->log, FSM_LOG_DEBUG, "SipUa() pEntry->Id.szLocalTag = %s", entry->Id.szLocalTag);
        SipUrlHeader* h = SipUrlHeaders_alloc(&r->referTo.headers, &r->pool.pool);
        // An offset of 0 means that the pool had no room. Each step is skipped once an earlier one
        // has failed, so the single test below covers all three.
        const uint32_t name = h ? SipPool_addText(&r->pool.pool, "Replaces", 8) : 0;
        const uint32_t value = name ? SipPool_addText(&r->pool.pool, v->str, uint32_t(v->len)) : 0;
        g_string_free(v, TRUE);
        if (!h || !name || !value) {
            fsm_log(p->log, FSM_LOG_ERROR, "SipUa() unable to send referto with replaces - out of space!");
            return;
        }
        h->name = name;
        h->value = value;
    }
    passByStackId(task, p);
}

// A dialog reports its end. It is acknowledged, the stack is informed or the report is kept for a
// running transfer, and the map entry is freed. If this was the last dialog, work that waited for
// an idle map follows.
void termInd(FsmTask* task, SipUaData* p) {
    const int ind = int(p->self.instance);
    const int idx = SipDialogMap_findByIndex(&p->map, int(task->sender.instance));
    const auto* t = payload<const SipDialogTermInd>(task);
    if (idx < 0 || task->sender.specId != SPEC_SipDialog || !t) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa(ind=%d) F Cannot find dialog in use (proc->ProcSENDER.Ind=%d)", ind,
                int(task->sender.instance));
        return;
    }
    SipDialogCallRefSecureMsg* res;
    MsgBuf* buf = newBuf(task, &res);
    res->ref = t->ref;
    post(task, SIPUA_Term_Res, dialogAddr(idx), buf);
    if (t->transferInProgress) {
        // The message would be released after this handler, so it is marked as kept before the
        // orphan table takes it over. The stack learns of the end later through orphanEnded. All
        // this comes before SipDialogMap_free, since the table is given the map entry.
        fsm_keepMsgBuf(task);
        const SipOrphanPort port = orphanPort(p);
        SIPUA_orphanedReferSub(&p->orphans, &p->map.aSipDialogs[idx], task->msg, &port, p->log);
    } else {
        forward(task, stackOf(p));
    }
    SipDialogMap_free(&p->map, idx);
    if (!SipDialogMap_allFree(&p->map)) return;
    postEmpty(task, SipTrnsp_Dialogs_Term_Req, trLayOf(p));
    // The configuration held back by noticeConfirmed takes effect now that no call depends on the
    // old one. The dialogs' answers to activate are then counted in WaitDialogCfg.
    if (p->pendingStored) {
        fsm_log(p->log, FSM_LOG_TRACE, "SipUa(ind=%d) Pending Cfg activated instantly", ind);
        activate(task, p);
        p->pendingStored = 0;
        setState(p, WaitDialogCfg);
    }
}

// ---- MESSAGE, REGISTER, OPTIONS ---------------------------------------------------------------

void messageReq(FsmTask* task, SipUaData* p) {
    const auto* r = payload<const SipUaMessage>(task);
    if (!r) return;
    char host[64];
    if (p->ipVersion < 0 || p->ipVersion > 2) {
        fsm_log(p->log, FSM_LOG_ERROR, "SIPUA_getCallId address type unknown (FIX ME!)");
        g_strlcpy(host, "127.0.0.1", sizeof host);
    } else {
        localHostText(p->ipVersion == 1 ? 1 : 0, host, sizeof host);
    }
    char callId[128];
    SIPUA_generateCallID(callId, sizeof callId, host);
    SipUaBuildState ua;
    fillBuildState(p, &ua);
    struct SIPUA_Trans_Req* out;
    MsgBuf* buf = newBuf(task, &out);
    if (!SIPUA_buildMessage(&ua, &out->msg, callId, r->originator, r->target, &r->body)) {
        fsm_returnMsgBuf(task, buf);
        messageRej(task, p, r->ref.cookie, 400, "Bad Request");
        return;
    }
    out->transId = r->ref.cookie;
    // The cookie combines the MESSAGE kind, our instance and the sender's own value, so responses
    // and rejections find their way back. messageOwnCookie returns 15 bits of it, so a sender's
    // value survives the round trip only from 0 to 32767.
    out->cookie = SipUa_makeCookie(SIPUA_TU_MESSAGE, int(p->self.instance), r->ref.cookie);
    out->profile = 0;
    // Posted to ourselves, so sending goes through the one SIPUA_Trans_Req branch in Ready, where
    // a build state is filled again from the data of that moment.
    post(task, SIPUA_Trans_Req, p->self, buf);
}

void registerRes(FsmTask* task, SipUaData* p) {
    const auto* r = payload<const SipUaRegisterRes>(task);
    if (!r) return;
    fsm_log(p->log, FSM_LOG_INFO, "%s: trans_id = %d", "SipUa_Ready_doSIPRegisterRes", int(r->transId));
    // There is nothing to answer before the first REGISTER or after a reset, and a final answer
    // must not be sent twice for the same transaction.
    if (!p->keptRegister || p->keptRegisterAnswered) return;
    SipTransUserMsg* k = p->keptRegister;
    k->iTransId = r->transId;
    char reason[SIPUA_URI_TEXT];
    g_strlcpy(reason, r->reason[0] ? r->reason : "OK", sizeof reason);
    // A status outside 100 to 699 becomes 500, which answer would otherwise refuse to send. A 180
    // goes out and leaves the request open, while a 200 closes it.
    const int status = r->status >= 100 && r->status <= 699 ? r->status : 500;
    answer(task, p, k, status, reason);
    if (status >= 200) p->keptRegisterAnswered = 1;
}

// ---- states -----------------------------------------------------------------------------------

void Common(FsmTask* task) {
    // Handles what is alike in every state; the other states call it for signals that they do not
    // take themselves. A reset is therefore accepted at any time, even in the middle of a
    // configuration.
    SipUaData* p = privOf(task);
    switch (task->signal) {
    case SIP_Reset_To_Idle_Req: startReset(task, p); return;
    case SIPUA_Set_Allow_Event:
    case SIPUA_Reset_Allow_Event: forward(task, dialogAddr(0)); return;
    case SIPUA_Set_Gruu: {
        const auto* g = payload<const SipUaSetGruu>(task);
        if (!g) return;
        char text[SIPUA_GRUU_TEXT_MAX];
        g_strlcpy(text, g->gruu, sizeof text);
        fsm_log(p->log, FSM_LOG_INFO, "SipUa() SIPUA_Common_doSIPUASetGruu: %d %s", int(g->profile), text);
        if (g->profile != 0) {
            SIPUA_WARNING();
            return;
        }
        SipUaRegController_setGruu(&p->reg, text);
        return;
    }
    case SIPUA_Registration_Report: {
        const auto* r = payload<const SipUaRegistrationReport>(task);
        // The controller decides whether the report is news for the stack; only then is a shorter
        // one with the local address sent on.
        if (r && SipUaRegController_report(&p->reg, r, p->log)) {
            SipRegistrationReport* out;
            MsgBuf* buf = newBuf(task, &out);
            g_strlcpy(out->localAddr, r->localAddr, sizeof out->localAddr);
            post(task, SIP_Registration_Report, stackOf(p), buf);
        }
        return;
    }
    case SipEvNotify_Event_Cap_Ind: forward(task, kEvNotify); return;
    case CMD_Ignore: return;
    default: fsm_unexpectedMsg(task, task->msg);
    }
}

void Idle(FsmTask* task) {
    SipUaData* p = privOf(task);
    switch (task->signal) {
    case SIP_Int_Config_Req: configureIdle(task, p); return;
    // Registrations may be asked for before there is a configuration. They are passed on marked as
    // waiting for it.
    case SIP_Register_Req: passRegisterReq(task, p, true); return;
    default: Common(task);
    }
}

void WaitDialogCfg(FsmTask* task) {
    SipUaData* p = privOf(task);
    switch (task->signal) {
    case SIP_Config_Cnf:
        // Only the dialogs answer here; an answer of an earlier pass is not theirs to count.
        if (task->sender.specId != SPEC_SipDialog) return;
        if (--p->outstandingDialogAnswers == 0) {
            // The transaction layer is configured only after the last dialog has answered, so no
            // message from it can reach a dialog without a configuration.
            sendConfig(task, SIP_Int_Config_Req, trLayOf(p), p->active);
            // The state changes when this message comes back to us, and until then WaitDialogCfg
            // still handles what was queued before it.
            selfMsg(task, SIPUA_XTo_Wait_TrLay_Cfg);
        }
        return;
    case SIPUA_XTo_Wait_TrLay_Cfg: setState(p, WaitTrLayCfg); return;
    case SIP_Config_Rej:
        // A refusal ends the whole sequence. The stack gets the rejection itself and may send a
        // new configuration, which Idle accepts.
        setState(p, Idle);
        forward(task, stackOf(p));
        return;
    case SIP_Register_Req: passRegisterReq(task, p, true); return;
    case SIP_Config_Notice_Cnf: return;
    default: Common(task);
    }
}

void WaitTrLayCfg(FsmTask* task) {
    SipUaData* p = privOf(task);
    switch (task->signal) {
    case SIP_Config_Cnf:
        // A late dialog answer is not the layer's.
        if (!sameAddr(task->sender, trLayOf(p))) return;
        setState(p, Ready);
        // The registrations, event species and out-of-dialog species are configured last, as they
        // begin to send through the layer that has just confirmed.
        for (uint32_t i = 0; i < p->regCount; ++i) sendConfig(task, SIP_Int_Config_Req, regAddr(int(i)), p->active);
        sendConfig(task, SIP_Int_Config_Req, kEvNotify, p->active);
        sendConfig(task, SIP_Int_Config_Req, kOoSession, p->active);
        // The layer's confirmation is passed on as the answer to the stack's own configuration
        // request, so it must come after the sends above.
        forward(task, stackOf(p));
        return;
    case SIP_Config_Rej:
        setState(p, Idle);
        forward(task, stackOf(p));
        return;
    case SIP_Register_Req: passRegisterReq(task, p, true); return;
    case SIP_Config_Notice_Cnf: return;
    default: Common(task);
    }
}

void WaitDialogIdle(FsmTask* task) {
    SipUaData* p = privOf(task);
    if (task->signal != SIP_Reset_To_Idle_Cnf) {
        Common(task);
        return;
    }
    // The other species answer too: only the dialogs' answers count.
    if (task->sender.specId != SPEC_SipDialog) return;
    // With four dialogs the fourth answer meets the condition. Only then is the layer reset, so
    // that dialogs can still finish their transactions through it.
    if (uint32_t(++p->outstandingDialogAnswers) == p->dialogCount) {
        postEmpty(task, SIP_Reset_To_Idle_Req, trLayOf(p));
        setState(p, WaitTrLayIdle);
    }
}

void WaitTrLayIdle(FsmTask* task) {
    SipUaData* p = privOf(task);
    if (task->signal != SIP_Reset_To_Idle_Cnf) {
        Common(task);
        return;
    }
    if (!sameAddr(task->sender, trLayOf(p))) return;
    setState(p, Idle);
    // The layer's confirmation completes the reset for the stack. It must be forwarded before
    // p->stack is unset below, or it would go to the default instance.
    forward(task, stackOf(p));
    p->task = task;
    reinit(p);
    // Until the next configuration is activated, stackOf and trLayOf again give instance 0.
    p->stack = p->trLay = FsmAddr{FSM_NO_ID, FSM_NO_ID};
}

void unregisterCnf(FsmTask* task, SipUaData* p) {
    // The event species goes first and the registrations after it. With regCount 2 the count
    // starts at 3: the event species' answer makes it 2 and starts the registrations, and their
    // two answers make it 1 and then 0, when the stack is told. An unexpected further answer gives
    // -1, which is logged and set back to 0.
    --p->unregisterAnswers;
    if (p->unregisterAnswers == int32_t(p->regCount)) {
        for (uint32_t i = 0; i < p->regCount; ++i) postEmpty(task, SIP_UnRegister_And_UnSubscribe_Req, regAddr(int(i)));
    } else if (p->unregisterAnswers == 0) {
        postEmpty(task, SIP_UnRegister_And_UnSubscribe_Cnf, stackOf(p));
    } else if (p->unregisterAnswers < 0) {
        p->unregisterAnswers = 0;
        SIPUA_WARNING();
    }
}

// The working state. Application signals are routed by stack identifier and signals of the
// transaction layer by message content or cookie, while configuration and unregistering run
// alongside.
void Ready(FsmTask* task) {
    SipUaData* p = privOf(task);
    switch (task->signal) {
    case SIP_UnRegister_And_UnSubscribe_Req:
        // Unregistering starts without the old proxy challenge, so these requests are not built
        // with credentials from it.
        p->proxyChallengeActive = 0;
        p->unregisterAnswers = int32_t(p->regCount) + 1;
        postEmpty(task, SIP_UnRegister_And_UnSubscribe_Req, kEvNotify);
        return;
    case SIP_UnRegister_And_UnSubscribe_Cnf: unregisterCnf(task, p); return;
    case SIP_Int_Config_Req: configureReady(task, p); return;
    case SIP_Config_Notice_Cnf: noticeConfirmed(task, p); return;
    case SIP_Options_Req: postEmpty(task, SIP_Options_Req, regAddr(0)); return;
    case SIP_Options_Res: forward(task, regAddr(0)); return;
    case SIP_Message_Req: messageReq(task, p); return;
    case SIP_Config_Cnf:
    case SIP_Message_Res:
    case SIP_Message_Dny: return;
    case SIP_Register_Req: passRegisterReq(task, p, false); return;
    case SIP_Register_Res: registerRes(task, p); return;
    case SIPUA_Invite_Req: inviteReq(task, p); return;
    case SIPUA_Invite_Cnf_Ack:
    case SIPUA_Refer_Res:
    case SIPUA_Refer_Dny:
    case SIPUA_Alert_Req:
    case SIPUA_Update_Res:
    case SIPUA_Update_Dny:
    case SIPUA_Update_Req:
    case SIPUA_Update_Cnf_Ack:
    case SIPUA_Update_Rej:
    case SIPUA_Info_Req:
    case SIPUA_Info_Res:
    case SIPUA_Info_Dny:
    case SIP_Notify_Req: passByStackId(task, p); return;
    case SIPUA_Dialog_Allocated: {
        const auto* a = payload<const SipUaDialogAllocated>(task);
        // The reference is entered in the map first, because passByStackId finds the dialog by
        // this very identifier. Without it, the message would be dropped as unknown.
        if (a) SipDialogMap_setCallRef(&p->map, a->dialogIndex, &a->ref);
        passByStackId(task, p);
        return;
    }
    case SIPUA_Invite_Dny: {
        const auto* d = payload<const SipUaInviteDny>(task);
        // A dialogIndex of -1 means that the application names the call by stack identifier alone,
        // so there is nothing to enter.
        if (d && d->dialogIndex != -1) SipDialogMap_setCallRef(&p->map, d->dialogIndex, &d->ref);
        passByStackId(task, p);
        return;
    }
    case SIPUA_Invite_Res: inviteRes(task, p); return;
    case SIPUA_Refer_Req: referReq(task, p); return;
    case SIPUA_Bye_Req: {
        if (byStackId(task, p) >= 0) {
            passByStackId(task, p);
            return;
        }
        const auto* ref = payload<const SipCallRef>(task);
        // The call is already gone, perhaps because both sides hung up together. The stack still
        // gets its confirmation, so it does not wait for a dialog that will not answer.
        fsm_log(p->log, FSM_LOG_ERROR, "SipUa(ind=%d) F Got ByeReq for unknown dialog: %d", int(p->self.instance),
                ref ? int(ref->stackID) : -1);
        if (!ref) return;
        SipDialogCallRefMsg* cnf;
        MsgBuf* buf = newBuf(task, &cnf);
        cnf->ref = *ref;
        post(task, SIPUA_Bye_Cnf, stackOf(p), buf);
        return;
    }
    case SIPUA_Bye_Res: {
        const auto* ref = payload<const SipCallRef>(task);
        // The identifier is read before the message is forwarded and cleared from the map
        // afterwards: forwarding gives the payload away, and passByStackId still needs the map to
        // know the identifier.
        const int32_t stackID = ref ? ref->stackID : -1;
        passByStackId(task, p);
        SipDialogMap_clearCallRefByStackId(&p->map, stackID);
        return;
    }
    case SIPUA_Term_Ind: termInd(task, p); return;
    case SIPUA_Options_Res:
    case SIPUA_Options_Rej:
        if (!p->optionsPending) SIPUA_WARNING();
        return;
    case SIPUA_SipFrag_Req: {
        const auto* f = payload<const SipUaSipFragReq>(task);
        if (!f) return;
        // An explicit dialog index has priority. The stack identifier is used only when dialogRef
        // is -1.
        int idx = f->dialogRef != -1 ? SipDialogMap_findByIndex(&p->map, f->dialogRef) : byStackId(task, p);
        if (idx < 0) {
            fsm_log(p->log, FSM_LOG_ERROR, "SipUa() F Got SipFragReq for NO dialog");
            return;
        }
        forward(task, dialogAddr(idx));
        return;
    }
    case SIPUA_Trans_Req: {
        const auto* r = payload<const struct SIPUA_Trans_Req>(task);
        if (r && r->profile != 0) SIPUA_WARNING();
        SipUaBuildState ua;
        fillBuildState(p, &ua);
        SIPUA_Ready_doSIPTransReq(task, &ua, trLayOf(p));
        return;
    }
    case SIPTrans_Prov_Cnf:
    case SIPTrans_Cnf: routeResponse(task, p); return;
    case SIPTrans_Auth_Challenge: routeChallenge(task, p); return;
    case SIPTrans_Rej: routeRejection(task, p); return;
    case SIPTrans_Ind:
    case SIPTrans_200_Ack_Ind: routeRequest(task, p); return;
    case SIPTrans_200_Ok_Ind: route200Ok(task, p); return;
    case SipTrnsp_White_Space_Req:
    case SipTrnsp_Stun_KeepAlive_Req:
    case SipTrnsp_Configure_KeepAlive_Pings: forward(task, trLayOf(p)); return;
    default: Common(task);
    }
}

// ---- species operations -----------------------------------------------------------------------

void runState(FsmTask* task) {
    SipUaData* p = privOf(task);
    // Handlers and the orphan callbacks can reach the current task only during this call. Clearing
    // it afterwards keeps a later callback from posting through a message that is finished.
    p->task = task;
    fsm_runStateJob(task);
    p->task = nullptr;
}

// Allocates everything that lives as long as the agent and then lets reinit set the starting
// values. The order matters: the counts are read before the map is created, and the map, orphan
// table and buffers exist before reinit writes to them. privData is set last, when the record is
// complete.
void construct(FsmTask* task) {
    auto* p = static_cast<SipUaData*>(g_malloc0(sizeof(SipUaData)));
    // Set directly, without setState, because this is the first state and there is none to leave.
    p->state = Idle;
    p->log = fsm_getLogModule("SipStack");
    p->self = task->self;
    p->trLay = p->stack = FsmAddr{FSM_NO_ID, FSM_NO_ID};
    p->service = FsmAddr{SPEC_SipService, 0};
    p->authCtx = static_cast<SipAuthContext*>(g_malloc0(sizeof(SipAuthContext) * kProfiles));
    p->active = static_cast<SipConfig*>(g_malloc0(sizeof(SipConfig)));
    p->pending = static_cast<SipConfig*>(g_malloc0(sizeof(SipConfig)));
    p->scratchReq = static_cast<SipMsg*>(g_malloc0(sizeof(SipMsg)));
    p->scratchRsp = static_cast<SipMsg*>(g_malloc0(sizeof(SipMsg)));
    p->storedChallenge = static_cast<SipMsg*>(g_malloc0(sizeof(SipMsg)));
    p->authState = static_cast<SipAuthState*>(g_malloc0(sizeof(SipAuthState)));
    p->dialogCount = sys_getIndCount(SPEC_SipDialog);
    p->regCount = sys_getIndCount(SPEC_SipReg);
    SIPUA_orphanedReferSubsInit(&p->orphans);
    if (!SipDialogMap_create(&p->map, int(p->dialogCount))) SIPUA_WARNING();
    reinit(p);
    task->privData = p;
}

void destruct(FsmTask* task) {
    SipUaData* p = privOf(task);
    if (!p) return;
    // With no current task, orphanDropped frees the kept buffers directly. The table is emptied
    // while p is still whole, since p is the context of its callbacks.
    p->task = nullptr;
    const SipOrphanPort port = orphanPort(p);
    SIPUA_orphanedReferSubsForgetAll(&p->orphans, &port, p->log);
    SipDialogMap_destroy(&p->map);
    g_free(p->keptRegister);
    g_free(p->instanceText);
    g_free(p->authCtx);
    g_free(p->active);
    g_free(p->pending);
    g_free(p->scratchReq);
    g_free(p->scratchRsp);
    g_free(p->storedChallenge);
    g_free(p->authState);
    g_free(p);
    // A second destruct then returns at once, and SipUa_authContext reports null instead of a
    // pointer into freed memory.
    task->privData = nullptr;
}

using States = sipspecies::StateTable<kStates>;

}  // namespace

// The reader applies to all addresses fetched from now on; null goes back to the transport's
// address.
void SipUa_setLocalAddrReader(SipUaLocalAddrReader reader) { g_localAddrReader = reader; }

// Gives other code the credentials of user agent instance 0. The context still belongs to the
// agent, so the pointer is good only until that agent is destructed. Null for a profile other than
// 0 or before construct has run.
SipAuthContext* SipUa_authContext(int32_t profile) {
    GlobData* glob = sys_getGlobData();
    if (!glob || profile != 0) return nullptr;
    const SpecEntry* entry = sys_getSpecDesc(glob, SPEC_SipUa);
    const IndInfo* info = sys_getIndInfo(glob, SPEC_SipUa, 0);
    // The private data is cast without a type check, so the entry must first prove to be
    // registered with this very descriptor. Another implementation under the same species number
    // would have a different layout.
    if (!entry || entry->desc != &SipUa_specDesc || !info || !info->privData) return nullptr;
    return &static_cast<SipUaData*>(info->privData)->authCtx[0];
}

// The initialisers are positional and must follow the member order of SPEC_DESC. runState is the
// one entry for messages, so p->task is set whenever a state handler runs.
const SPEC_DESC SipUa_specDesc = {runState, construct, destruct, States::name, States::index, States::current, States::set};
