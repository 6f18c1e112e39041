// hqfsm on the runtime: the state table, configuration, proxy discovery,
// registration walking the proxy pool, look-ups, logging control and the
// shutdown sequence. Every handler runs on the state-machine thread; the
// application's callbacks are called from inside them.
#include <glib.h>

#include <cstring>
#include <string>

#include "connhandler/connhandler.h"
#include "dnsresolver/dnsresolverfsm.h"
#include "httpclient/httpfsm.h"
#include "hqfsmpriv.h"
#include "sip/sipmodule.h"
#include "sip/sipooinfo.h"
#include "sip/sipreg.h"
#include "sip/sipua.h"
#include "sockhandler/dnsresolver.h"
#include "turn_prober/turn_prober.h"

namespace {

// Private: the DNS part of a proxy discovery has finished off the loop thread.
constexpr uint32_t HQFSM_Discovery_Done = FSM_ID(FSMMOD_HQFSM, 0x40);

// SIP_Registration_Report: the active local interface address.
struct HqRegistrationReport {
    // Only the size of this field is used: doRegistrationReport reads the text with textAt at
    // offset 0, so a report shorter than 100 bytes is accepted and cut at its own end.
    char localAddr[100];
};

// TURN_PROBER_Discover_Connectivity: the media port range.
struct HqConnectivityReq {
    // Filled from mediaPorts[0] and mediaPorts[1], in that order; doConfigReq overwrites those
    // only with positive values.
    int32_t lowest, highest;
};

// The answer travels by value inside the message, so it no longer depends on the worker's job
// record. The generation is what onDiscoveryDone compares to recognise an answer to an older
// configuration.
struct HqDiscoveryDone {
    uint32_t generation;
    DnsAddrTab found;
};

// Null until construct has stored the data and again after destruct, which is why destruct tests
// the result before using it.
HqfsmData* privOf(FsmTask* task) { return static_cast<HqfsmData*>(task->privData); }

void Common(FsmTask* task);
void Idle(FsmTask* task);
void Ready(FsmTask* task);
// Idle and Ready are the states entered in this file. Common is not entered here: both call it
// from their default branch for signals they do not handle, so a case added to Idle or Ready takes
// precedence over the same case in Common.
const FsmStateRow kStates[] = {{0, "Common", Common}, {1, "Idle", Idle}, {2, "Ready", Ready}};
constexpr int kStateCount = 3;

// Writes the new state through privOf(task), so task->privData must be set before the first call;
// construct does it in that order.
void enter(FsmTask* task, FsmStateJob next) {
    fsm_stateTableEnter(kStates, kStateCount, task->self, &privOf(task)->state, next);
}

// Calls an application callback with userData as its first argument, or does nothing when the slot
// is null. The arguments are evaluated only when the slot is set, so they must not carry side
// effects the handler relies on. The "##" drops the comma when a callback takes nothing beyond
// userData.
#define HQ_CALL(d, slot, ...)                                                       \
    do {                                                                            \
        if ((d)->callbacks.slot) (d)->callbacks.slot((d)->userData, ##__VA_ARGS__); \
    } while (0)

// Views the message payload as a T. The pointer leads into the message buffer, so it must not be
// kept after the handler. Only the length is checked: character fields may lack a terminating NUL,
// hence the strnlen on them in the handlers.
template <typename T>
const T* payload(FsmTask* task) {
    // A missing or short message gives null; a longer one is accepted and its extra bytes are
    // ignored.
    if (!task->msg || task->msg->len < sizeof(T)) return nullptr;
    return static_cast<const T*>(fsm_msgData(task->msg));
}

// The text of capacity cap at offset of the payload, cut at the payload's end.
std::string textAt(FsmTask* task, size_t offset, size_t cap) {
    // An offset at or past the end gives an empty text, so a truncated request looks like one with
    // empty fields. With 40 bytes of payload, offset 30 and cap 100, n is 70 cut to 10 only by the
    // length: 40 - 30 = 10, and the text stops there or at an earlier NUL.
    if (!task->msg || task->msg->len <= offset) return std::string();
    const char* p = static_cast<const char*>(fsm_msgData(task->msg)) + offset;
    size_t n = task->msg->len - offset;
    if (n > cap) n = cap;
    return std::string(p, strnlen(p, n));
}

// Copies body into a fresh message, so the caller keeps its own record and may free it at once. A
// size of 0 allows a null body. False means that no buffer was available or that the message was
// not accepted; callers such as the shutdown sequence use this to take another way.
bool sendTo(FsmTask* task, uint32_t signal, FsmAddr to, const void* body, uint32_t size) {
    MsgBuf* buf = fsm_getBuf(task, size);
    if (!buf) return false;
    if (size) memcpy(fsm_msgData(buf), body, size);
    if (fsm_sendMsg(task, signal, to.specId, to.instance, buf)) return true;
    // An unsent buffer still belongs to this side and has to be given back; after a successful
    // send it must not be touched.
    fsm_returnMsgBuf(task, buf);
    return false;
}

// The connection handler runs beside hqfsm in the full configuration; a
// configuration without it (the controller's SIP-only runs) skips its part.
bool haveConnhandler() { return fsm_verifyAddr(sys_getGlobData(), FsmAddr{SPEC_connhandler, 0}); }

// Logs only: the application gets no callback for a request dropped this way.
void badInput(HqfsmData* d, const char* handler, const char* what) {
    fsm_log(d->log, FSM_LOG_WARNING, "%s: %s, request dropped", handler, what);
}

// ---- configuration -------------------------------------------------------------------------

void finishConfig(FsmTask* task, HqfsmData* d, SipStackConfig* cfg, const HqfsmConfig* req, bool ok) {
    // Both outcomes pass here, so the application receives the ICE summary before it learns
    // whether the configuration is accepted. The request is still needed for this text, and cfg
    // and req remain the caller's to free afterwards.
    if (d->callbacks.icelog_cb) {
        const std::string summary = hq_iceSummary(d, req);
        d->callbacks.icelog_cb(d->userData, summary.c_str());
        g_log("ICE", G_LOG_LEVEL_MESSAGE, "%s", summary.c_str());
    }
    if (ok) {
        // The record is copied into the message, which is what lets the callers free cfg right
        // after this function returns.
        sendTo(task, SIP_Config_Req, d->stackAddr, cfg, sizeof *cfg);
        sendTo(task, DNSRESOLVER_Config_Req, d->dnsAddr, nullptr, 0);
        fsm_log(d->log, FSM_LOG_INFO, "configuring sipstack with %s", d->iceEnabled ? "ICE ON" : "ICE_OFF");
        fsm_log(d->log, FSM_LOG_INFO, "Sending SIP_Config_Req with default transport set to: '%s'", req->transport);
    } else {
        fsm_log(d->log, FSM_LOG_WARNING, "%s: no SIP proxy found for '%s'", "hqfsm_Common_doHQFSMConfigReq",
                req->server);
        // A failed discovery is sent to hqfsm itself as the stack's own rejection, so both kinds
        // end in the same case of Common: state Idle and configrej_cb.
        sendTo(task, SIP_Config_Rej, task->self, nullptr, 0);
    }
    // A forced relay overrides the ice flag of the request. The connection handler is told in both
    // directions, so a later configuration without a relay switches the mode off again.
    const bool relay = d->turnRelayMode == HQ_RELAY_FORCE || d->turnRelayMode == HQ_RELAY_SECURE;
    if (relay) d->iceEnabled = 1;
    if (haveConnhandler()) relay ? connhandler_tcp_relay_mode_on() : connhandler_tcp_relay_mode_off();
}

// Drops a discovery that is under way together with the configuration waiting for it. It may be
// called with nothing pending, as g_free accepts null. An answer already queued as a message is
// not recalled; onDiscoveryDone discards it because pendingConfig is null or the generation has
// moved on.
void clearPending(HqfsmData* d) {
    if (d->discovery) dnsresolver_cancelJob(d->discovery);
    d->discovery = nullptr;
    g_free(d->pendingConfig);
    d->pendingConfig = nullptr;
    g_free(d->pendingRequest);
    d->pendingRequest = nullptr;
}

// Holds copies of what the worker needs, so the worker thread does not read HqfsmData, which
// belongs to the state-machine thread.
struct DnsDiscovery {
    uint32_t generation;
    char server[256];
    int32_t transport;
    int ipVersion;
    DnsAddrTab found;
};

// Runs on the worker thread and may block. It touches nothing but its own job record.
void discoveryWork(void* data) {
    auto* j = static_cast<DnsDiscovery*>(data);
    hq_discoverDns(j->server, j->transport, j->ipVersion, &j->found);
}

// On the loop thread, outside any handler: the result goes to the species as a message.
void discoveryDone(void* data) {
    auto* j = static_cast<DnsDiscovery*>(data);
    // The runtime may have gone while the DNS was asked; then there is no instance to answer and
    // the result is dropped.
    GlobData* glob = sys_getGlobData();
    if (!glob) return;
    MsgBuf* buf = sys_getBufFor({SPEC_hqfsm_ID, 0}, sizeof(HqDiscoveryDone));
    if (!buf) return;
    auto* done = static_cast<HqDiscoveryDone*>(fsm_msgData(buf));
    done->generation = j->generation;
    // The table is copied because the job record and the message have separate lifetimes.
    done->found = j->found;
    // A refused post leaves the buffer with this function, so it is freed here; after an accepted
    // one it belongs to the runtime.
    if (!sys_postMsg(glob, HQFSM_Discovery_Done, SPEC_hqfsm_ID, 0, SPEC_hqfsm_ID, 0, buf)) sys_freeBuf(buf);
}

// Matches the g_malloc0 of the job in doConfigReq.
void discoveryFree(void* data) { g_free(data); }

// Second half of doConfigReq for a server given by name: the found addresses go into the pool and
// the saved configuration, then finishConfig completes it as for a local address.
void onDiscoveryDone(FsmTask* task, HqfsmData* d) {
    const auto* done = payload<HqDiscoveryDone>(task);
    // If a second configuration starts while job 1 runs, the counter goes to 2 and an answer
    // carrying 1 is ignored. The test of pendingConfig covers a reset, which drops the
    // configuration without changing the counter.
    if (!done || done->generation != d->discoveryGeneration || !d->pendingConfig) return;  // superseded
    d->discovery = nullptr;
    // Ownership moves to these locals and the members are cleared before finishConfig calls into
    // the application, so a clearPending in between finds nothing to free and the two g_free calls
    // below happen once.
    SipStackConfig* cfg = d->pendingConfig;
    HqfsmConfig* req = d->pendingRequest;
    d->pendingConfig = nullptr;
    d->pendingRequest = nullptr;
    std::string text;
    // No address taken makes the last argument of finishConfig false, and the configuration ends
    // as a rejection.
    const int taken = hq_takeProxies(d, &done->found, cfg->profile.eDefaultTransport, cfg, &text);
    if (taken > 0) fsm_log(d->log, FSM_LOG_INFO, "%s", text.c_str());
    finishConfig(task, d, cfg, req, taken > 0);
    g_free(cfg);
    g_free(req);
}

// Stores the settings the later handlers use, builds the stack's configuration and finds the
// proxies. Without a server, or with one that hq_discoverLocal can resolve, it finishes within
// this call; a name for the DNS leaves the configuration pending until onDiscoveryDone.
void doConfigReq(FsmTask* task, HqfsmData* d) {
    const auto* in = payload<HqfsmConfig>(task);
    if (!in) {
        badInput(d, "hqfsm_Common_doHQFSMConfigReq", "short configuration");
        return;
    }
    // A local copy, because the payload is read-only here and the texts have to be terminated
    // before the string functions below read them.
    HqfsmConfig req = *in;
    // Texts from the application end within their fields.
    req.server[sizeof req.server - 1] = req.user[sizeof req.user - 1] = req.domain[sizeof req.domain - 1] = '\0';
    req.password[sizeof req.password - 1] = req.transport[sizeof req.transport - 1] = '\0';
    req.tlsServerName[sizeof req.tlsServerName - 1] = req.turnServer[sizeof req.turnServer - 1] = '\0';
    req.turnUser[sizeof req.turnUser - 1] = req.turnPassword[sizeof req.turnPassword - 1] = '\0';
    req.turnRelayMode[sizeof req.turnRelayMode - 1] = '\0';
    // A new configuration replaces one still waiting for its DNS answer; without this the older
    // pending records would leak when the pointers are overwritten below.
    clearPending(d);

    uint8_t mac[6];
    const bool haveMac = hq_firstMac(mac);
    d->iceEnabled = req.ice;
    // Missing TURN credentials fall back to the SIP ones of the same request. These two fields are
    // rewritten by each configuration, unlike turnServer, sipUser and sipPassword, which keep
    // their earlier value when the request leaves them empty.
    g_strlcpy(d->turnUser, req.turnUser[0] ? req.turnUser : req.user, sizeof d->turnUser);
    g_strlcpy(d->turnPassword, req.turnPassword[0] ? req.turnPassword : req.password, sizeof d->turnPassword);
    if (req.turnServer[0]) g_strlcpy(d->turnServer, req.turnServer, sizeof d->turnServer);
    // The request's code 6 becomes 1, 46 becomes 2 and any other value 0. This internal form is
    // what the DNS look-ups and tp_set_server receive.
    d->ipVersion = req.ipVersionCode == 6 ? 1 : req.ipVersionCode == 46 ? 2 : 0;
    if (req.user[0]) g_strlcpy(d->sipUser, req.user, sizeof d->sipUser);
    if (req.password[0]) g_strlcpy(d->sipPassword, req.password, sizeof d->sipPassword);
    // The comparison ignores case, and an empty or unknown text selects HQ_RELAY_OFF.
    d->turnRelayMode = !g_ascii_strcasecmp(req.turnRelayMode, "Force")  ? HQ_RELAY_FORCE
                       : !g_ascii_strcasecmp(req.turnRelayMode, "Auto") ? HQ_RELAY_AUTO
                                                                        : HQ_RELAY_OFF;
    // Zero or a negative number means "not given" and leaves the port from before in place,
    // separately for each end of the range.
    if (req.mediaPortFirst > 0) d->mediaPorts[0] = req.mediaPortFirst;
    if (req.mediaPortLast > 0) d->mediaPorts[1] = req.mediaPortLast;
    // Only the low byte is kept, so 0x101 would be stored as 1. hq_iceAllocate later passes it on
    // as manglingDetection.
    d->iceOption = uint8_t(req.iceOption & 0xff);
    d->verifyCertificate = req.verifyCertificate != 0;
    g_free(d->tlsServerName);
    // The name for TLS falls back to the server text of the request and is null when both are
    // empty. It is settled before hq_fillStackConfig, which takes it as an argument.
    d->tlsServerName = req.tlsServerName[0] ? g_strdup(req.tlsServerName)
                       : req.server[0]      ? g_strdup(req.server)
                                            : nullptr;

    // Zeroed heap memory, since the record may have to outlive this call as pendingConfig.
    // g_malloc0 ends the process when memory runs out, so there is no null to test.
    auto* cfg = static_cast<SipStackConfig*>(g_malloc0(sizeof(SipStackConfig)));
    hq_fillStackConfig(&req, haveMac ? mac : nullptr, d->tlsServerName, cfg);
    // How many proxies doRegisterReq registers with at once: two with outbound, otherwise one.
    d->registrationProxies = req.outbound ? 2 : 1;
    // Read back from the filled profile, so hq_fillStackConfig must have run before this line.
    const int32_t transport = cfg->profile.eDefaultTransport;

    // No server is a valid configuration: it is sent to the stack without a proxy discovery and
    // counts as a success.
    if (!req.server[0]) {
        finishConfig(task, d, cfg, &req, true);
        g_free(cfg);
        return;
    }
    DnsAddrTab found;
    // Text that needs no DNS is settled here at once, and cfg is freed on this path because
    // nothing is left pending.
    if (hq_discoverLocal(req.server, transport, &found)) {
        std::string text;
        const int taken = hq_takeProxies(d, &found, transport, cfg, &text);
        if (taken > 0) fsm_log(d->log, FSM_LOG_INFO, "%s", text.c_str());
        finishConfig(task, d, cfg, &req, taken > 0);
        g_free(cfg);
        return;
    }
    // A name: the DNS runs on a worker thread so that the state-machine
    // thread never waits for the network; the configuration goes on when
    // the answer arrives.
    auto* job = static_cast<DnsDiscovery*>(g_malloc0(sizeof(DnsDiscovery)));
    // Raised for each job, so that the answer of any earlier one no longer matches.
    job->generation = ++d->discoveryGeneration;
    g_strlcpy(job->server, req.server, sizeof job->server);
    job->transport = transport;
    job->ipVersion = d->ipVersion;
    d->pendingConfig = cfg;
    // The request is copied to the heap since req lives on this stack frame, while finishConfig
    // needs its texts after the answer has come.
    d->pendingRequest = static_cast<HqfsmConfig*>(g_memdup2(&req, sizeof req));
    // The job record is handed over together with discoveryFree, so it is not freed here. The
    // handle is kept so that clearPending can cancel the job.
    d->discovery = dnsresolver_startJob(job, discoveryFree, discoveryWork, discoveryDone);
}

// ---- registration --------------------------------------------------------------------------

bool sendRegister(FsmTask* task, HqfsmData* d, int proxies) {
    // Sends one SIP_Register_Req for up to the given number of pool entries. False means that no
    // entry was usable or that the message could not be sent.
    fsm_log(d->log, FSM_LOG_INFO, "%s: %s", "send_register_if_there_is_one_or_more_proxy_available",
            d->registeredUri ? d->registeredUri : "");
    auto* r = static_cast<SipUaRegisterReq*>(g_malloc0(sizeof(SipUaRegisterReq)));
    g_strlcpy(r->aor, d->registeredUri ? d->registeredUri : "", sizeof r->aor);
    if (d->contactId) g_strlcpy(r->instance, d->contactId, sizeof r->instance);
    // Slots not filled below keep an initialised address instead of plain zero bytes.
    for (NetAddr& a : r->addrs) NetAddr_init(&a);
    int taken = 0;
    for (int i = 0; i < HQFSM_PROXY_POOL && taken < proxies; ++i) {
        HqProxyEntry& e = d->pool[i];
        // Entries already in use count as candidates too, so a repeated register request finds its
        // proxies again.
        if (e.state != HQ_PROXY_AVAILABLE && e.state != HQ_PROXY_IN_USE) continue;
        if (e.address.type == NET_ADDR_TYPE_UNDEFINED) continue;
        // The slot number of the pool is kept in the request. With slot 0 emptied and slot 1
        // available, a call for one proxy fills addrs[1] and leaves addrs[0] as initialised.
        r->addrs[i] = e.address;
        r->secure[i] = e.secure;
        e.state = HQ_PROXY_IN_USE;
        ++taken;
    }
    // With nothing taken the message is not built at all, and the caller decides what to tell the
    // application.
    const bool sent = taken > 0 && sendTo(task, SIP_Register_Req, d->stackAddr, r, sizeof *r);
    g_free(r);
    return sent;
}

// Forms the address of record, keeps it for later registrations and publish results, and starts
// registering. The fields are read with textAt, so a short message gives empty texts instead of
// being refused.
void doRegisterReq(FsmTask* task, HqfsmData* d) {
    const std::string user = textAt(task, offsetof(HqfsmRegisterReq, user), sizeof(HqfsmRegisterReq::user));
    const std::string domain = textAt(task, offsetof(HqfsmRegisterReq, domain), sizeof(HqfsmRegisterReq::domain));
    const std::string uri = user.find('@') != std::string::npos ? user : user + "@" + domain;
    // At most 255 characters pass, which leaves room for the NUL in a field of 256. The check
    // comes before the old address is freed, so a refused request leaves the previous one intact.
    if (uri.size() >= 256) {
        badInput(d, "hqfsm_Common_doHQFSMRegisterReq", "address of record of 256 characters or more");
        return;
    }
    g_free(d->registeredUri);
    d->registeredUri = g_strdup(uri.c_str());
    // Failure is reported as registration status 0, the same callback that later carries the
    // stack's answers.
    if (!sendRegister(task, d, d->registrationProxies)) {
        fsm_log(d->log, FSM_LOG_WARNING, "%s: Unable to send REGISTER, since no proxy can be found",
                "hqfsm_Common_doHQFSMRegisterReq");
        HQ_CALL(d, regstatus_cb, 0, "no more proxys");
    }
}

// Walks the proxy pool on the stack's answers: a failure before the first success moves on to
// another proxy, and the application hears of it only when the pool has run empty.
void doRegStatusInd(FsmTask* task, HqfsmData* d) {
    const auto* s = payload<SipRegStatusInd>(task);
    if (!s) return;
    const char* handler = "hqfsm_Ready_doSIPRegStatusInd";
    char registrar[MAX_NET_ADDR_STRING_SIZE];
    NetAddr_toURLString(&s->registrar, registrar, sizeof registrar);
    std::string reason(s->reason, strnlen(s->reason, sizeof s->reason));
    switch (s->status) {
    case SIP_REG_STATUS_INACTIVE:
    case SIP_REG_STATUS_FAILED: {
        fsm_log(d->log, FSM_LOG_INFO, "%s Sip registration to %s failed '%s', %d more active", handler, registrar,
                reason.c_str(), d->proxyCount);
        // After a first success a failure is passed straight to the application, and the pool is
        // neither shortened nor tried further.
        if (d->registered) {
            HQ_CALL(d, regstatus_cb, 0, reason.c_str());
            return;
        }
        // The failed registrar leaves the pool first, or sendRegister could pick it again. A
        // registrar that was not in the pool starts no new attempt, so a repeated failure report
        // does not send a second REGISTER.
        if (hq_removeProxy(d, &s->registrar)) sendRegister(task, d, 1);
        // While proxies remain the application is told nothing about this failure. Only the last
        // one is reported, and a certificate failure then carries an error document in place of
        // the stack's reason.
        if (d->proxyCount == 0) {
            const std::string text =
                s->cause == HQ_FAILURE_CERTIFICATE
                    ? hq_errorDocument("Certificate Error", "Server is presenting an invalid certificate")
                    : reason;
            HQ_CALL(d, regstatus_cb, 0, text.c_str());
        }
        return;
    }
    case SIP_REG_STATUS_REGISTER: return;
    case SIP_REG_STATUS_REGISTERED:
        // From here on doRegStatusInd treats a failure as the loss of a working registration and
        // no longer walks the pool.
        d->registered = 1;
        HQ_CALL(d, regstatus_cb, 1, "ok");
        g_log("SIP-state", G_LOG_LEVEL_MESSAGE, "Sip proxy: %s", registrar);
        return;
    // Logged only: the registered flag and the pool stay as they are and the application is not
    // told.
    case SIP_REG_STATUS_DEREGISTER:
        fsm_log(d->log, FSM_LOG_INFO, "%s: SIP_REG_STATUS_DEREGISTER, from %s", handler, registrar);
        return;
    default: fsm_log(d->log, FSM_LOG_INFO, "%s, unknown registration status", handler); return;
    }
}

// Distributes the local address the stack found: first to the connection handler and the prober,
// then to the application, and last it queues the connectivity test.
void doRegistrationReport(FsmTask* task, HqfsmData* d) {
    const std::string addr = textAt(task, 0, sizeof(HqRegistrationReport::localAddr));
    fsm_log(d->log, FSM_LOG_INFO, "%s, active interface: %s", "hqfsm_Ready_doSIPRegistrationReport", addr.c_str());
    NetAddr a;
    NetAddr_init(&a);
    // Only a text that parses as an IP address reaches the connection handler and the prober. The
    // steps after this block run in either case, so interface_cb also receives a text that did not
    // parse.
    if (NetAddr_initFromString(&a, addr.c_str(), 0, NET_PROTO_UDP)) {
        if (haveConnhandler())
            connhandler_config_req(addr.c_str(), a.type == NET_ADDR_TYPE_IPV6 ? 1 : 0, d->turnUser, d->turnPassword,
                                   d->iceEnabled != 0, d->turnRelayMode == HQ_RELAY_SECURE);
        tp_set_local_active_ip(addr.c_str());
    }
    tp_set_server(d->turnServer, d->ipVersion, d->turnRelayMode);
    // Told after the connection handler and the prober: media ports the
    // application asks for from now on open on this address, and a
    // connectivity test it starts finds the TURN server.
    HQ_CALL(d, interface_cb, addr.c_str());
    // The connectivity test is started and not waited for: its answer could
    // only come on this very thread, and nothing here uses it.
    // Queued as tp_set_server queues its server: a message sent from here
    // directly would reach the prober first, and find no server.
    const HqConnectivityReq range{d->mediaPorts[0], d->mediaPorts[1]};
    GlobData* glob = sys_getGlobData();
    // Without a runtime buf stays null, and the check below treats that like a message that could
    // not be sent.
    MsgBuf* buf = glob ? sys_getBuf(glob, task->self, sizeof range) : nullptr;
    if (buf) memcpy(fsm_msgData(buf), &range, sizeof range);
    if (!buf || !sys_sendFarMsg(TURN_PROBER_Discover_Connectivity, SPEC_turn_prober, 0, task->self.specId,
                                task->self.instance, buf)) {
        // The buffer exists here only if the send was refused, and then it is still ours to free.
        if (buf) sys_freeBuf(buf);
        fsm_log(d->log, FSM_LOG_INFO, "%s: no TURN prober for the connectivity test",
                "hqfsm_Ready_doSIPRegistrationReport");
    }
}

// ---- provisioning -------------------------------------------------------------------------

constexpr uint32_t kNotifyWaitSeconds = 25;
// Shared by the HTTP and the SIP way of provisioning, so the application shows the same document
// for both.
const char* const kCertificateTitle = "Certificate Error";
const char* const kCertificateMessage = "Server is presenting an invalid certificate";

// The instance the HTTP client's callbacks may reach: a request outlives
// nothing, as the callbacks check against it.
HqfsmData* g_live = nullptr;

// Hands a fetched document to the application as if it had come in a final NOTIFY: same callback,
// subscription state "terminated", and the HTTP session number in the place of the cookie.
void httpData(void* user, int sessionId, const char*, const char* data, int length) {
    auto* d = static_cast<HqfsmData*>(user);
    // Compares the pointer without reading through it, since the instance may already have been
    // freed when the answer comes.
    if (d != g_live) return;
    // Null data or a length of zero or less becomes an empty text; otherwise exactly length bytes
    // are taken, as the data need not end in NUL.
    const std::string body(data ? data : "", data && length > 0 ? size_t(length) : 0);
    HQ_CALL(d, eventind_cb, sessionId, "", d->subscriptionEvent, "terminated", int(body.size()), body.c_str(), nullptr);
}

void httpResult(void* user, int sessionId, int code, const char* text) {
    auto* d = static_cast<HqfsmData*>(user);
    // The client reports the end of a successful request here too (200,
    // after the document went to eventind): that is no failure.
    if (d != g_live || (code >= 200 && code <= 299)) return;
    // Reached only for a live instance and a code outside 200 to 299, so a successful end is not
    // logged as an error.
    g_log("HTTP", G_LOG_LEVEL_MESSAGE, "HTTP cb: (%s), error %d (%s)", "hqfsm_error_cb", code, text ? text : "");
    // A request ended with the text "destructed" is not reported to the application as a
    // rejection.
    if (!d->callbacks.subscriberej_cb || (text && !g_ascii_strcasecmp(text, "destructed"))) return;
    // Code 11 is answered with the certificate document. Otherwise the client's text is used, or a
    // fixed one when that is null or empty.
    const std::string reason = code == 11        ? hq_errorDocument(kCertificateTitle, kCertificateMessage)
                               : (text && *text) ? std::string(text)
                                                 : std::string("unkown error");
    // The leading 1 marks a provisioning rejection, as in doSubscribeRej. Account, domain and
    // value are those last stored by doProvisioningReq.
    d->callbacks.subscriberej_cb(d->userData, 1, sessionId, hq_mapHttpCode(code), "", reason.c_str(), d->account,
                                 d->provisioningDomain, d->provisioningValue);
}

// Provisioning over HTTP in place of a SIP subscription. The server text is only borrowed;
// doProvisioningReq frees it after the return.
void httpProvisioning(HqfsmData* d, const HqfsmProvisioningReq* req, const char* server) {
    const std::string profile(req->profile, strnlen(req->profile, sizeof req->profile));
    const std::string url = hq_provisioningUrl(server, profile.c_str());
    // Kept beyond this request: doEventInd uses it to recognise a sign-out meant for this device,
    // and sendRegister sends it as the instance.
    g_free(d->contactId);
    d->contactId = g_strndup(req->contactId, sizeof req->contactId);
    const std::string target(req->target, strnlen(req->target, sizeof req->target));
    // An empty server or profile text gives no URL. The application then gets a rejection, and no
    // request is started.
    if (url.empty()) {
        HQ_CALL(d, subscriberej_cb, 1, req->requestNumber, 1, "", "invalid URL", d->account, d->provisioningDomain,
                d->provisioningValue);
        return;
    }
    fsm_log(d->log, FSM_LOG_INFO, "%s:Getting provisioning document %s", "_do_http_provisioning", url.c_str());
    const std::string domain(req->domain, strnlen(req->domain, sizeof req->domain));
    // The instance itself is the user pointer of both callbacks, which is why they test it against
    // g_live. The credentials are the SIP ones saved by doConfigReq.
    http_getSimple(d, url.c_str(), d->sipUser, d->sipPassword, domain.c_str(), true, d->verifyCertificate != 0,
                   d->tlsServerName, httpData, httpResult);
    // Confirms the subscription at once without waiting for the document, so the application sees
    // the same sequence as with SIP: a confirmation, then an event or a rejection.
    HQ_CALL(d, subscribecnf_cb, 1, req->requestNumber, target.c_str(), "Auto", 1, "", server);
}

// Chooses between HTTP and SIP by the server text. The SIP way remembers number, domain and
// account of the request, because the later answers and rejections are reported with them.
void doProvisioningReq(FsmTask* task, HqfsmData* d) {
    const char* handler = "hqfsm_Common_doHQFSMProvisioningSubscribeReq";
    const auto* req = payload<HqfsmProvisioningReq>(task);
    if (!req) {
        badInput(d, handler, "short provisioning request");
        return;
    }
    // The payload carries a heap pointer whose ownership passes to this handler, so each return
    // after this line has to free it unless it is null.
    char* server = req->server;  // ours from here on
    if (!server) {
        fsm_log(d->log, FSM_LOG_WARNING, "%s: MUST be provided with a provisioning server", handler);
        return;
    }
    // The first four letters decide, in any case, so "https" addresses go this way too.
    if (!g_ascii_strncasecmp(server, "http", 4)) {
        httpProvisioning(d, req, server);
        g_free(server);
        return;
    }
    d->provisioningValue = req->provisioningValue;
    // doSubscribeCnf and doSubscribeRej compare the cookie with this number to tell the
    // provisioning subscription from the others.
    d->provisioningRequest = req->requestNumber;
    g_strlcpy(d->provisioningDomain, std::string(req->domain, strnlen(req->domain, sizeof req->domain)).c_str(),
              sizeof d->provisioningDomain);
    g_strlcpy(d->account, std::string(req->account, strnlen(req->account, sizeof req->account)).c_str(),
              sizeof d->account);
    const std::string account =
        strchr(d->account, '@') ? std::string(d->account) : std::string(d->account) + "@" + d->provisioningDomain;
    auto* s = static_cast<HqSubscribeReq*>(g_malloc0(sizeof(HqSubscribeReq)));
    s->ref.cookie = req->requestNumber;
    g_strlcpy(s->urls.requestUri, account.c_str(), sizeof s->urls.requestUri);
    g_strlcpy(s->urls.fromUri, account.c_str(), sizeof s->urls.fromUri);
    g_strlcpy(s->urls.toUri, std::string(req->target, strnlen(req->target, sizeof req->target)).c_str(),
              sizeof s->urls.toUri);
    // The provisioning server becomes the route, while the request, From and To addresses are
    // those of the account and the target. The text is copied, so server can be freed a few lines
    // below.
    g_strlcpy(s->urls.routeUri, server, 256);
    s->expires = 900;
    s->delay = req->delay;
    g_free(server);
    const std::string profile(req->profile, strnlen(req->profile, sizeof req->profile));
    // Without a profile text no SUBSCRIBE is sent, and subscriptionEvent keeps its earlier value.
    if (!profile.empty()) {
        // The bare package name is stored for the comparison in doEventInd, while the request
        // carries the whole profile text in its event field.
        g_strlcpy(d->subscriptionEvent, "ua-profile", sizeof d->subscriptionEvent);
        g_strlcpy(s->event, profile.c_str(), sizeof s->event);
        sendTo(task, SIP_Subscribe_Req, d->stackAddr, s, sizeof *s);
    }
    g_free(s);
}

// An id of 0 means that no timer runs, so this may be called at any time and any number of times.
void stopNotifyTimer(FsmTask* task, HqfsmData* d) {
    if (d->notifyTimer) fsm_stopTimer(task, d->notifyTimer);
    d->notifyTimer = 0;
}

// An undefined address becomes an empty text instead of being formatted.
std::string urlText(const NetAddr* a) {
    char text[MAX_NET_ADDR_STRING_SIZE] = "";
    if (a->type != NET_ADDR_TYPE_UNDEFINED) NetAddr_toURLStringWithOptionalPort(a, false, text, sizeof text);
    return text;
}

// Passes the confirmation on and, for the provisioning subscription, starts the wait for its first
// NOTIFY.
void doSubscribeCnf(FsmTask* task, HqfsmData* d) {
    const auto* c = payload<HqSubscribeCnf>(task);
    if (!c) return;
    const bool provisioning = c->cookie == d->provisioningRequest;
    const std::string to(c->toUri, strnlen(c->toUri, sizeof c->toUri));
    // The address texts are temporaries that live until the callback returns, so the application
    // has to copy what it wants to keep.
    HQ_CALL(d, subscribecnf_cb, provisioning ? 1 : 0, c->cookie, to.c_str(),
            c->remote.protocol == NET_PROTO_UDP ? "udp" : "tcp", c->bSecure, urlText(&c->local).c_str(),
            urlText(&c->remote).c_str());
    // Armed once between two resets: refreshing confirmations do not restart it.
    if (provisioning && !d->notifyArmed) {
        d->notifyArmed = 1;
        stopNotifyTimer(task, d);
        // Expiry arrives in Ready as HQFSM_Notify_Timeout, 25 seconds later, unless doEventInd
        // stops the timer first.
        d->notifyTimer = fsm_startTimerSec(task, kNotifyWaitSeconds, HQFSM_Notify_Timeout, 0);
    }
}

// A refused certificate, kind 12, is told to the application as status 403 with the certificate
// document; other rejections keep the stack's status and reason.
void doSubscribeRej(FsmTask* task, HqfsmData* d) {
    const auto* r = payload<HqSubscribeRej>(task);
    if (!r) return;
    const bool certificate = r->status == HQ_FAILURE_CERTIFICATE;
    const std::string to(r->toUri, strnlen(r->toUri, sizeof r->toUri));
    const std::string reason = certificate ? hq_errorDocument(kCertificateTitle, kCertificateMessage)
                                           : std::string(r->reason, strnlen(r->reason, sizeof r->reason));
    HQ_CALL(d, subscriberej_cb, r->cookie == d->provisioningRequest ? 1 : 0, r->cookie, certificate ? 403 : r->status,
            to.c_str(), reason.c_str(), d->account, d->provisioningDomain, d->provisioningValue);
}

// Delivers a NOTIFY to the application, ends the wait for the provisioning document, and turns a
// sign-out notice into a lost registration.
void doEventInd(FsmTask* task, HqfsmData* d) {
    auto* e =
        task->msg && task->msg->len >= sizeof(HqEventInd) ? static_cast<HqEventInd*>(fsm_msgData(task->msg)) : nullptr;
    if (!e) return;
    // The owned text is taken out of the message at once, so that it has a single owner. It is
    // lent to the callback and freed at the end on both branches.
    char* extra = e->extra;
    e->extra = nullptr;
    const std::string event(e->event, strnlen(e->event, sizeof e->event));
    const std::string state(e->subscriptionState, strnlen(e->subscriptionState, sizeof e->subscriptionState));
    // The length is measured in the text itself; bodyLength serves only as a cross-check below.
    const size_t textLen = strnlen(e->body, sizeof e->body);
    const std::string body(e->body, textLen);
    const bool someBody = textLen > 0 && event.size() > 1;
    // The timer stops for a NOTIFY of the provisioning package that carries a body or ends the
    // subscription. An empty one in another state leaves it running, since the document may still
    // follow.
    if ((state == "terminated" || someBody) && !g_ascii_strcasecmp(event.c_str(), d->subscriptionEvent))
        stopNotifyTimer(task, d);
    // The length field must agree with the text for the document to count.
    const int32_t length = e->bodyLength >= 0 && size_t(e->bodyLength) <= sizeof e->body ? e->bodyLength : -1;
    // The sign-out test needs a complete text. With bodyLength 500 and a NUL after 300 characters
    // the test is skipped, and the NOTIFY goes to the application with length 300.
    if (length > 0 && size_t(length) == textLen && hq_isSignOut(event.c_str(), body.c_str(), length, d->contactId)) {
        fsm_log(d->log, FSM_LOG_INFO, "%s: we have received a NOTIFY that tells us to sign out",
                "hqfsm_Ready_doSIPEventInd");
        // A sign-out replaces the event: the application gets status 0 with an error document and
        // no eventind_cb for this NOTIFY.
        HQ_CALL(d, regstatus_cb, 0,
                hq_errorDocument("Session Ended", "You have signed in from another device").c_str());
    } else {
        HQ_CALL(d, eventind_cb, e->cookie, event.c_str(), d->subscriptionEvent, state.c_str(), int(textLen),
                body.c_str(), extra);
    }
    g_free(extra);
}

// ---- presence, publications, messages, phone book ------------------------------------------

std::string field(const char* p, size_t cap) { return std::string(p, strnlen(p, cap)); }

// One request serves both directions: it subscribes to a presentity or ends the subscription,
// depending on expires and the subscribe flag.
void doSubscribePresenceReq(FsmTask* task, HqfsmData* d) {
    const char* handler = "hqfsm_Common_doHQFSMSubscribePresenceReq";
    const auto* q = payload<HqfsmSubscribePresenceReq>(task);
    if (!q) {
        badInput(d, handler, "short request");
        return;
    }
    const std::string presentity = field(q->presentity, sizeof q->presentity);
    const std::string event = field(q->event, sizeof q->event);
    // A bare "sip:" names nobody and counts as empty. The request ends with a debug line and
    // without a callback.
    if (presentity.empty() || !g_ascii_strcasecmp(presentity.c_str(), "sip:")) {
        fsm_log(d->log, FSM_LOG_DEBUG, "%s: No URI in presence subscribe - rejected", handler);
        return;
    }
    // Either condition is enough, so the subscribe flag with expires 0 still sends a SUBSCRIBE.
    // Only expires of 0 or less without the flag goes to the un-subscribe below.
    if (q->expires > 0 || q->subscribe) {
        auto* s = static_cast<HqSubscribeReq*>(g_malloc0(sizeof(HqSubscribeReq)));
        // The application's number travels as the cookie and comes back in the confirmation, the
        // rejection and the events.
        s->ref.cookie = q->requestNumber;
        g_strlcpy(s->event, event.c_str(), sizeof s->event);
        g_strlcpy(s->urls.requestUri, presentity.c_str(), sizeof s->urls.requestUri);
        g_strlcpy(s->urls.toUri, presentity.c_str(), sizeof s->urls.toUri);
        g_strlcpy(s->urls.fromUri, hq_localIdentity(d).c_str(), sizeof s->urls.fromUri);
        s->expires = q->expires;
        s->delay = 0;
        sendTo(task, SIP_Subscribe_Req, d->stackAddr, s, sizeof *s);
        g_free(s);
        return;
    }
    auto* u = static_cast<HqUnSubscribeReq*>(g_malloc0(sizeof(HqUnSubscribeReq)));
    g_strlcpy(u->event, event.c_str(), sizeof u->event);
    g_strlcpy(u->urls.requestUri, presentity.c_str(), sizeof u->urls.requestUri);
    g_strlcpy(u->urls.toUri, presentity.c_str(), sizeof u->urls.toUri);
    g_strlcpy(u->urls.fromUri, hq_localIdentity(d).c_str(), sizeof u->urls.fromUri);
    sendTo(task, SIP_Un_Subscribe_Req, d->stackAddr, u, sizeof *u);
    g_free(u);
}

void doTrySubscribeWithEvent(FsmTask* task, HqfsmData* d) {
    // Limited to 254 characters so that the NUL fits in the 255 bytes sent below.
    const std::string event = textAt(task, 0, 254);
    if (event.empty()) {
        badInput(d, "hqfsm_Common_doHQFSMTrySendSubscribeWithEvent", "empty event package");
        return;
    }
    char text[255] = {};
    g_strlcpy(text, event.c_str(), sizeof text);
    // The full array goes out whatever the length of the name; its unused part is zero from the
    // initialiser.
    sendTo(task, SIP_Subscribe_Send_Event_Req, d->stackAddr, text, sizeof text);
}

void doPublishReq(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<HqfsmPublishReq>(task);
    if (!q) {
        badInput(d, "hqfsm_Common_doHQFSMPublishReq", "short request");
        return;
    }
    // Allocated on the heap because the record embeds a whole SipBody, and zeroed so that fields
    // not set here, such as requestUri, are empty texts.
    auto* p = static_cast<HqPublishReq*>(g_malloc0(sizeof(HqPublishReq)));
    p->cookie = q->requestNumber;
    g_strlcpy(p->event, field(q->event, sizeof q->event).c_str(), sizeof p->event);
    const std::string doc = field(q->document, sizeof q->document);
    SipBody_set(&p->body, doc.c_str(), int(doc.size()), field(q->contentType, sizeof q->contentType).c_str(), "");
    // From and To are both the local identity, since a publication describes the user's own state.
    g_strlcpy(p->urls.toUri, hq_localIdentity(d).c_str(), sizeof p->urls.toUri);
    g_strlcpy(p->urls.fromUri, hq_localIdentity(d).c_str(), sizeof p->urls.fromUri);
    p->expires = 1800;
    sendTo(task, SIP_Publish_Req, d->stackAddr, p, sizeof *p);
    g_free(p);
}

void doMessageReq(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<HqfsmMessageReq>(task);
    if (!q) {
        badInput(d, "hqfsm_Common_doHQFSMMessageReq", "short request");
        return;
    }
    auto* m = static_cast<SipUaMessage*>(g_malloc0(sizeof(SipUaMessage)));
    // A rejection returns this number unchanged, whereas a confirmation has more bits above it,
    // which doServiceResult masks off.
    m->ref.cookie = q->requestNumber;
    g_strlcpy(m->target, field(q->target, sizeof q->target).c_str(), sizeof m->target);
    g_strlcpy(m->originator, hq_localIdentity(d).c_str(), sizeof m->originator);
    const std::string text = field(q->text, sizeof q->text);
    SipBody_set(&m->body, text.c_str(), int(text.size()), field(q->contentType, sizeof q->contentType).c_str(), "");
    sendTo(task, SIP_Message_Req, d->stackAddr, m, sizeof *m);
    g_free(m);
}

void doOosessioninfoReq(FsmTask* task, HqfsmData* d) {
    const auto* q = payload<HqfsmOosessioninfoReq>(task);
    if (!q) {
        badInput(d, "hqfsm_Common_doHQFSMOosessioninfoReq", "short request");
        return;
    }
    auto* r = static_cast<SipOoInfoReq*>(g_malloc0(sizeof(SipOoInfoReq)));
    // Comes back in both the confirmation and the rejection, which is how the application matches
    // the answer to its request.
    r->requesterId = q->requestNumber;
    const std::string doc = field(q->document, sizeof q->document);
    SipBody_set(&r->body, doc.c_str(), int(doc.size()), "application/sovrak-phonebook+xml", "");
    g_strlcpy(r->toUri, field(q->target, sizeof q->target).c_str(), sizeof r->toUri);
    g_strlcpy(r->fromUri, hq_localIdentity(d).c_str(), sizeof r->fromUri);
    sendTo(task, SIP_Oosessioninfo_Req, d->stackAddr, r, sizeof *r);
    g_free(r);
}

// Results from the stack, in Ready.
bool doServiceResult(FsmTask* task, HqfsmData* d) {
    // Publish results are reported under the registered address, or under an empty text before the
    // first register request.
    const char* uri = d->registeredUri ? d->registeredUri : "";
    // A known signal returns true even when its payload is too short, so Ready does not hand it on
    // to Common as unexpected.
    switch (task->signal) {
    case SIP_Publish_Cnf:
        if (const auto* c = payload<HqPublishCnf>(task)) HQ_CALL(d, publishcnf_cb, c->cookie, uri);
        return true;
    case SIP_Publish_Rej:
        if (const auto* r = payload<HqPublishRej>(task)) {
            // Status and reason are joined into one text: 404 with "Not Found" becomes "404: Not
            // Found".
            const std::string t = std::to_string(r->status) + ": " + field(r->reason, sizeof r->reason);
            HQ_CALL(d, publishrej_cb, r->cookie, uri, t.c_str());
        }
        return true;
    case SIP_Message_Cnf:
        // The user agent confirms with its whole transaction cookie (kind bits
        // above); the request number is the part below them, as in a rejection.
        if (const auto* c = payload<SipUaMessageCnf>(task)) HQ_CALL(d, messagecnf_cb, c->ref.cookie & 0x7fff);
        return true;
    case SIP_Message_Rej:
        if (const auto* r = payload<SipUaMessageRej>(task)) {
            const std::string t =
                std::to_string(r->reason.status) + ": " + field(r->reason.text, sizeof r->reason.text);
            HQ_CALL(d, messagerej_cb, r->ref.cookie, t.c_str());
        }
        return true;
    case SIP_Message_Ind:
        if (const auto* m = payload<SipUaMessage>(task)) {
            const std::string text = field(m->body.text, sizeof m->body.text);
            HQ_CALL(d, messageind_cb, field(m->originator, sizeof m->originator).c_str(),
                    field(m->body.contentType, sizeof m->body.contentType).c_str(), text.c_str());
        }
        return true;
    case SIP_Oosessioninfo_Cnf:
        if (const auto* c = payload<SipOoInfoCnf>(task)) {
            const std::string b = field(c->body, sizeof c->body);
            HQ_CALL(d, oosessioninfocnf_cb, c->requesterId, int(b.size()), b.c_str());
        }
        return true;
    case SIP_Oosessioninfo_Rej:
        if (const auto* r = payload<SipOoInfoRej>(task)) HQ_CALL(d, oosessioninforej_cb, r->requesterId);
        return true;
    case SIP_Subscribe_Ind:
        if (const auto* i = payload<HqSubscribeInd>(task)) {
            fsm_log(d->log, FSM_LOG_DEBUG, "%s: test server should respond with notify",
                    "hqfsm_Ready_doSIPSubscribeInd");
            HQ_CALL(d, subscribeind_cb, field(i->event, sizeof i->event).c_str(),
                    field(i->fromUri, sizeof i->fromUri).c_str());
        }
        return true;
    case SIP_Event_Cap_Ind:
        if (const auto* c = payload<HqEventCapInd>(task)) {
            std::string events;
            // Reads names that each end in NUL until an empty one or the end of the field. For
            // "presence", "dialog" and an empty name, at goes 0, 9, 16 and the result is
            // "presence,dialog". A last name without NUL is cut at the field's end, which also
            // stops the loop.
            for (size_t at = 0; at < sizeof c->events && c->events[at];) {
                const std::string name = field(c->events + at, sizeof c->events - at);
                events += (events.empty() ? "" : ",") + name;
                at += name.size() + 1;
            }
            g_log("SIP", G_LOG_LEVEL_DEBUG, "%s\n: from %s, stackid=%d\n events:%s\n ", "hqfsm_Ready_doSIPEventCapInd",
                  field(c->uri, sizeof c->uri).c_str(), c->stackID, events.c_str());
        }
        return true;
    default: return false;
    }
}

// ---- look-ups and logging ------------------------------------------------------------------

void doHostByNameReq(FsmTask* task, HqfsmData* d) {
    const std::string name = textAt(task, offsetof(HqfsmHostByNameReq, server), sizeof(HqfsmHostByNameReq::server));
    const std::string transport =
        textAt(task, offsetof(HqfsmHostByNameReq, transport), sizeof(HqfsmHostByNameReq::transport));
    DNSRESOLVER_HOSTBYNAME_REQ q{};
    g_strlcpy(q.name, name.c_str(), 255);
    // The match is on the beginning of the text and is case-sensitive; anything but "auto" or
    // "tls" gives scheme 0.
    q.scheme = !strncmp(transport.c_str(), "auto", 4)  ? DNSRES_SCHEME_AUTO
               : !strncmp(transport.c_str(), "tls", 3) ? DNSRES_SCHEME_SECURE_SIP
                                                       : 0;
    q.service = DNSRES_SERVICE_SIP;
    q.ipVersion = d->ipVersion;
    q.cookie = 0;
    sendTo(task, DNSRESOLVER_HostByName_Reg, d->dnsAddr, &q, sizeof q);
}

// Calls dnsresult_cb once for each address, each time with the total count, so the application can
// tell when it has them all. The text is a local buffer, valid during the call only.
void doHostByNameCnf(FsmTask* task, HqfsmData* d) {
    const auto* t = payload<DnsAddressTable>(task);
    if (!t) return;
    int count = t->table.count;
    // The count comes from the message, so it is brought into the range of the table before it
    // serves as the loop's limit.
    if (count < 0) count = 0;
    if (count > DNS_ADDR_TAB_SIZE) count = DNS_ADDR_TAB_SIZE;
    fsm_log(d->log, FSM_LOG_INFO, "%s: Found %d Halvar's in DNS", "hqfsm_Common_doDNSRESOLVERHostByNameCnf", count);
    for (int i = 0; i < count; ++i) {
        const NetAddr* a = &t->table.addr[i];
        char text[100];
        NetAddr_toURLStringWithOptionalPort(a, NetAddr_getPort(a) > 0, text, sizeof text);
        HQ_CALL(d, dnsresult_cb, text, count);
    }
}

// These are looked up by name at run time; one that is not configured makes setLogFlags log a line
// and change nothing.
const char* const kLogSpecies[] = {"hqfsm",       "sipevnotify", "sipreg",      "sipstack",    "sipsession",
                                   "sipdialog",   "sipua",       "siptrlay",    "siptrans",    "siptrnsp",
                                   "sockhandler", "ice_fsm",     "dnsresolver", "connhandler", "bfcp_fcs",
                                   "bfcp_fp",     "xmpp_client", "HTTPFSM",     "turn_prober"};

// Replaces the whole flag word of a species, so flags not named in the call are cleared.
void setLogFlags(const char* name, uint16_t flags) {
    const uint32_t fsmId = fsm_getSpecieByName(name);
    SpecEntry* e = fsmId == FSM_NO_ID ? nullptr : sys_getSpecDesc(sys_getGlobData(), fsmId);
    if (!e) {
        g_log("SIP", G_LOG_LEVEL_MESSAGE, "Could not find the SPECIE for fsm: %s", name);
        return;
    }
    e->traceFlags = flags;
    e->tracedInd = 0;
}

// Sets the trace flags of each listed species by level: 2 and above traces them all, 1 a chosen
// few, and 0 or less none.
void doTraceLevel(FsmTask* task, HqfsmData* d) {
    const auto* t = payload<HqfsmTraceLevel>(task);
    if (!t) {
        badInput(d, "hqfsm_Common_doHQFSMTraceLevel", "short request");
        return;
    }
    const int level = t->level;
    for (const char* name : kLogSpecies) {
        // Starting from 0 for each name is what lets a lower level switch off what a higher one
        // had switched on.
        uint16_t flags = 0;
        if (level >= 2) {
            flags = !strcmp(name, "connhandler") ? 3 : 0x1203;
        } else if (level == 1) {
            if (!strcmp(name, "hqfsm") || !strcmp(name, "sipreg") || !strcmp(name, "dnsresolver")) flags = 0x1200;
            if (!strcmp(name, "siptrnsp") || !strcmp(name, "bfcp_fcs") || !strcmp(name, "bfcp_fp")) flags = 3;
        }
        setLogFlags(name, flags);
    }
    // Level 1 leaves the stack's own logging as it was, because no SIP_Log_Cmd is sent.
    if (level == 1) return;
    // Level 3 sends on 1 with level 2, level 0 sends on 0 with level 0, and a negative level is
    // passed through with on 0.
    const HqLogCmd cmd{uint8_t(level > 0 ? 1 : 0), level > 0 ? 2 : level, 0};
    sendTo(task, SIP_Log_Cmd, d->stackAddr, &cmd, sizeof cmd);
}

void doEnableLog(FsmTask* task, HqfsmData* d) {
    const std::string text = textAt(task, 0, task->msg ? task->msg->len : 0);
    fsm_log(d->log, FSM_LOG_INFO, "Setting fsm loging on: %s", text.c_str());
    if (text.empty()) return;
    // Splitting at each separator leaves empty words, which the loop skips. The first real word is
    // not taken as a species: "on hqfsm, sipua" enables hqfsm and sipua.
    gchar** words = g_strsplit_set(text.c_str(), " ,;.", -1);
    bool first = true;
    for (gchar** w = words; *w; ++w) {
        if (!**w) continue;
        if (first) {
            first = false;
            continue;
        }
        fsm_log(d->log, FSM_LOG_INFO, "%s: Enabling logging for: %s", "hqfsm_Common_doHQFSMEnableLog", *w);
        setLogFlags(*w, 0x1203);
    }
    g_strfreev(words);
}

// ---- states --------------------------------------------------------------------------------

void Common(FsmTask* task) {
    // Handles what is valid in both states. The shutdown is a chain of messages: HQFSM_Set_ToIdle
    // stops the resolver, its answer makes the stack unregister and unsubscribe, that answer
    // resets the stack, and SIP_Reset_To_Idle_Cnf clears the instance and tells the application.
    HqfsmData* d = privOf(task);
    switch (task->signal) {
    case HQFSM_Set_ToIdle:
        // Idle is entered before the first message of the sequence, so registration reports and
        // events the stack still sends meanwhile no longer reach the application.
        enter(task, Idle);
        // A discovery still running would otherwise complete later and configure the stack again
        // in the middle of the shutdown.
        clearPending(d);
        // Without a resolver the sequence goes on as if it had answered.
        if (!sendTo(task, DNSRESOLVER_Force_To_Idle_Req, d->dnsAddr, nullptr, 0))
            sendTo(task, SIP_UnRegister_And_UnSubscribe_Req, d->stackAddr, nullptr, 0);
        return;
    case DNSRESOLVER_Force_To_Idle_Cnf:
        sendTo(task, SIP_UnRegister_And_UnSubscribe_Req, d->stackAddr, nullptr, 0);
        return;
    case SIP_UnRegister_And_UnSubscribe_Cnf:
        enter(task, Idle);
        sendTo(task, SIP_Reset_To_Idle_Req, d->stackAddr, nullptr, 0);
        return;
    case SIP_Reset_To_Idle_Cnf:
        enter(task, Idle);
        stopNotifyTimer(task, d);
        // Frees the ICE sessions while their entries still name the instances, then resets the
        // data they are part of.
        hq_freeAllIceSessions(task, d);
        hq_resetData(d);
        // A zero handle means that no application instance has been saved, so there is nobody to
        // confirm the reset to.
        if (d->userData != 0) HQ_CALL(d, resetcnf_cb);
        return;
    // Reached both by the stack's own rejection and by the one finishConfig sends to itself.
    case SIP_Config_Rej:
        enter(task, Idle);
        HQ_CALL(d, configrej_cb);
        return;
    case DNSRESOLVER_Config_Cnf: return;
    case DNSRESOLVER_HostByName_Cnf: doHostByNameCnf(task, d); return;
    case DNSRESOLVER_HostByName_Rej:
        fsm_log(d->log, FSM_LOG_INFO, "%s: Could not find host in DNS", "hqfsm_Common_doDNSRESOLVERHostByNameRej");
        // A null text with count 0 is how the application recognises a failed look-up.
        HQ_CALL(d, dnsresult_cb, nullptr, 0);
        return;
    case HQFSM_Discovery_Done: onDiscoveryDone(task, d); return;
    case HQFSM_Config_Req: doConfigReq(task, d); return;
    case HQFSM_Provisioning_Subscribe_Req: doProvisioningReq(task, d); return;
    case HQFSM_Subscribe_Presence_Req: doSubscribePresenceReq(task, d); return;
    case HQFSM_Try_Send_Subscribe_With_Event: doTrySubscribeWithEvent(task, d); return;
    case HQFSM_Publish_Req: doPublishReq(task, d); return;
    case HQFSM_Message_Req: doMessageReq(task, d); return;
    case HQFSM_Oosessioninfo_Req: doOosessioninfoReq(task, d); return;
    case HQFSM_Register_Req: doRegisterReq(task, d); return;
    case HQFSM_Send_HostByName_Req: doHostByNameReq(task, d); return;
    case HQFSM_Trace_Level: doTraceLevel(task, d); return;
    case HQFSM_Enable_Log: doEnableLog(task, d); return;
    case HQFSM_Save_Ind_Data: {
        std::string escaped;
        // The old identity is replaced only after the new one was accepted, so an empty text
        // leaves the previous one in force.
        if (!hq_escapeLocalUri(textAt(task, 0, task->msg ? task->msg->len : 0).c_str(), &escaped)) {
            badInput(d, "hqfsm_Common_doHQFSMSaveIndData", "empty local identity");
            return;
        }
        g_free(d->localUri);
        d->localUri = g_strdup(escaped.c_str());
        return;
    }
    case HQFSM_Save_Callagent_Instance: {
        const auto* c = payload<HqfsmCallagent>(task);
        if (!c) {
            badInput(d, "hqfsm_Common_doHQFSMSaveCallagentInstance", "short request");
            return;
        }
        // The handle becomes the first argument of the callbacks from now on; the application gets
        // callagent_cb as the first one to use it, unless the handle is 0.
        d->userData = c->handle;
        if (d->userData != 0) HQ_CALL(d, callagent_cb);
        return;
    }
    default:
        // The call requests are tried last. What they do not recognise either is reported as
        // unexpected.
        if (!hq_callRequest(task, d)) fsm_unexpectedMsg(task, task->msg);
        return;
    }
}

// The state before the configuration and during a shutdown. It accepts the callback table, waits
// for SIP_Config_Cnf, and drops the stack's status reports that have no meaning yet.
void Idle(FsmTask* task) {
    HqfsmData* d = privOf(task);
    switch (task->signal) {
    case HQFSM_Initialize: {
        const auto* cb = payload<HqfsmCallbacks>(task);
        if (!cb) {
            badInput(d, "hqfsm_Idle_doHQFSMInitialize", "short callback table");
            return;
        }
        // The table is copied by value, so the sender's message need not outlive this handler. An
        // initialisation replaces all slots at once.
        d->callbacks = *cb;
        return;
    }
    case SIP_Config_Cnf:
        // Ready is entered before the callback, so that requests the application makes from inside
        // it meet the new state.
        enter(task, Ready);
        if (!d->callbacks.configcnf_cb)
            fsm_log(d->log, FSM_LOG_WARNING, "%s: no configcnf_cb set", "hqfsm_Idle_doSIPConfigCnf");
        HQ_CALL(d, configcnf_cb);
        return;
    // Expected from the stack at this point, so they are dropped silently instead of falling
    // through to Common and being reported as unexpected.
    case SIP_Registration_Report:
    case SIP_Server_Status_Ind:
    case SIP_Reg_Status_Ind:
    case SIP_Subscribe_Rej:
    case HQFSM_Audit_Ind: return;
    case SIP_Event_Ind: {
        // Not ours before the configuration; its owned text still goes.
        auto* e = task->msg && task->msg->len >= sizeof(HqEventInd) ? static_cast<HqEventInd*>(fsm_msgData(task->msg))
                                                                    : nullptr;
        if (e) {
            g_free(e->extra);
            e->extra = nullptr;
        }
        fsm_unexpectedMsg(task, task->msg);
        return;
    }
    default: Common(task); return;
    }
}

// The working state: registration, subscriptions, calls and service results are handled here, and
// everything else falls through to Common.
void Ready(FsmTask* task) {
    HqfsmData* d = privOf(task);
    switch (task->signal) {
    // A configuration repeated while working is confirmed without a change of state.
    case SIP_Config_Cnf: HQ_CALL(d, configcnf_cb); return;
    case SIP_Reg_Status_Ind: doRegStatusInd(task, d); return;
    case SIP_Registration_Report: doRegistrationReport(task, d); return;
    case SIP_Server_Status_Ind: {
        const auto* s = payload<SipServerStatusInd>(task);
        if (!s) return;
        const std::string server(s->server, strnlen(s->server, sizeof s->server));
        HQ_CALL(d, serverstatus_cb, server.c_str(), s->serverStatus == SIP_SERVER_STATUS_ANSWERING ? 1 : 0);
        return;
    }
    case SIP_Register_Ind: {
        const auto* r = payload<SipUaRegisterInd>(task);
        if (!r) return;
        const std::string user(r->user, strnlen(r->user, sizeof r->user));
        fsm_log(d->log, FSM_LOG_INFO, "%s: registration from %s, transid %d", "hqfsm_Ready_doSIPRegisterInd",
                user.c_str(), r->transId);
        // The record passed on lies inside the message, so the application may read it only during
        // the callback.
        HQ_CALL(d, registerind_cb, r->transId, r, r->expires);
        return;
    }
    case HQFSM_Audit_Ind: {
        const std::string text = textAt(task, 0, task->msg ? task->msg->len : 0);
        HQ_CALL(d, icelog_cb, text.c_str());
        g_log("ICE", G_LOG_LEVEL_MESSAGE, "%s", text.c_str());
        return;
    }
    case HQFSM_Notify_Timeout:
        // The timer has already run out. Clearing the id keeps stopNotifyTimer from stopping a
        // timer that no longer exists.
        d->notifyTimer = 0;
        HQ_CALL(d, notifytimeout_cb);
        return;
    case SIP_Subscribe_Cnf: doSubscribeCnf(task, d); return;
    case SIP_Subscribe_Rej: doSubscribeRej(task, d); return;
    case SIP_Event_Ind: doEventInd(task, d); return;
    case SIP_Un_Subscribe_Cnf: HQ_CALL(d, unsubscribecnf_cb); return;
    default:
        // The order matters: call indications first, then service results, and Common only for
        // what neither of them claims.
        if (!hq_callIndication(task, d) && !doServiceResult(task, d)) Common(task);
        return;
    }
}

// Builds the instance in an order later steps rely on: privData before enter, and the ICE entries
// and addresses before any message can arrive.
void construct(FsmTask* task) {
    auto* d = static_cast<HqfsmData*>(g_malloc0(sizeof(HqfsmData)));
    task->privData = d;
    d->log = fsm_getLogModule("hqfsm");
    fsm_setLogLevel(d->log, fsm_logLevelFromTrace(task));
    d->calls = hq_newCallTable();
    // The zeroed memory would make user, stack and instance 0 look like real numbers; -1 marks
    // them as unknown.
    for (int i = 0; i < HQ_CALLS; ++i) d->ice[i] = HqIceSession{0, -1, -1, int32_t(SPEC_ice_fsm), -1};
    d->stackAddr = FsmAddr{SPEC_SipStack, 0};
    d->dnsAddr = FsmAddr{SPEC_dnsresolver_ID, 0};
    d->iceEnabled = 0;
    // Applies until a configuration sets it from its outbound flag.
    d->registrationProxies = 2;
    hq_resetData(d);
    // From here on the HTTP callbacks accept this instance; destruct takes it back before the
    // memory is freed.
    g_live = d;
    enter(task, Idle);
}

// Undoes construct without sending messages, as the other species may be gone already. The
// discovery and the timer are stopped first, while the data they refer to still exists.
void destruct(FsmTask* task) {
    HqfsmData* d = privOf(task);
    if (!d) return;
    clearPending(d);
    stopNotifyTimer(task, d);
    if (g_live == d) g_live = nullptr;
    // Gives up the claims directly, unlike the reset in Common, which sends ICE_Stop and ICE_Free.
    hq_releaseIceSessions(d);
    hq_freeCallTable(d->calls);
    g_free(d->registeredUri);
    g_free(d->localUri);
    g_free(d->tlsServerName);
    g_free(d->contactId);
    memset(&d->callbacks, 0, sizeof d->callbacks);
    g_free(d);
    task->privData = nullptr;
}

// This and the next three functions bind the state table to the plain function pointers that
// hqfsm_specDesc needs.
const char* stateName(int index) { return fsm_stateTableName(kStates, kStateCount, index); }
int stateIndex(const char* name) { return fsm_stateTableIndex(kStates, kStateCount, name); }
int stateCurrent(const void* priv) { return fsm_stateTableCurrent(kStates, kStateCount, priv); }
void stateSet(void* priv, int index) { fsm_stateTableSet(kStates, kStateCount, priv, index); }

// Indexed by FSM_INDEX_OF of the signal, so the order must follow the numbering of the HQFSM
// signals; a name inserted in the wrong place shifts all those after it.
const char* const kSignalNames[HQFSM_SIGNAL_COUNT] = {
    "HQFSM_ConfigTimer",
    "HQFSM_Notify_Timeout",
    "HQFSM_Set_ToIdle",
    "HQFSM_Initialize",
    "HQFSM_Send_HostByName_Req",
    "HQFSM_Save_Ind_Data",
    "HQFSM_Save_Callagent_Instance",
    "HQFSM_Enable_Log",
    "HQFSM_Config_Req",
    "HQFSM_Register_Req",
    "HQFSM_Invite_Req",
    "HQFSM_Alert_Req",
    "HQFSM_Invite_Res",
    "HQFSM_Invite_Dny",
    "HQFSM_Bye_Req",
    "HQFSM_Update_Req",
    "HQFSM_Update_Cnf_Ack",
    "HQFSM_Update_Dny",
    "HQFSM_Update_Res",
    "HQFSM_Info_Req",
    "HQFSM_Oosessioninfo_Req",
    "HQFSM_Publish_Req",
    "HQFSM_Subscribe_Presence_Req",
    "HQFSM_Fake_Disc_Ind",
    "HQFSM_Message_Req",
    "HQFSM_Provisioning_Subscribe_Req",
    "HQFSM_Trace_Level",
    "HQFSM_Refer_Req",
    "HQFSM_Refernotify_Req",
    "HQFSM_Refer_Dny",
    "HQFSM_Refer_Res",
    "HQFSM_Fur_Pacing_Timeout",
    "HQFSM_Audit_Ind",
    "HQFSM_Try_Send_Subscribe_With_Event",
};

}  // namespace

// The entries are matched by position, so their order must follow the fields of SPEC_DESC.
const SPEC_DESC hqfsm_specDesc = {fsm_runStateJob, construct, destruct, stateName, stateIndex, stateCurrent, stateSet};

const char* hqfsm_signalName(uint32_t signal) {
    // Both the module and the index are checked before the table is read; a signal of another
    // module, or an index beyond the named ones, gives null.
    if (FSM_MODULE_OF(signal) != FSMMOD_HQFSM || FSM_INDEX_OF(signal) >= HQFSM_SIGNAL_COUNT) return nullptr;
    return kSignalNames[FSM_INDEX_OF(signal)];
}

// Copies the proxy pool of instance 0 for a caller outside the state machine. It takes no lock, so
// it belongs on the thread that runs the handlers. When there is no instance it returns false and
// leaves out untouched.
bool hqfsm_poolView(HqfsmPoolView* out) {
    GlobData* glob = sys_getGlobData();
    SpecEntry* e = glob ? sys_getSpecDesc(glob, SPEC_hqfsm_ID) : nullptr;
    if (!e || !e->indInfo || !e->indInfo[0].privData) return false;
    const auto* d = static_cast<const HqfsmData*>(e->indInfo[0].privData);
    // Clearing the whole view first gives empty slots an empty address text, because the loop
    // formats only defined addresses.
    memset(out, 0, sizeof *out);
    out->count = d->proxyCount;
    for (int i = 0; i < HQFSM_PROXY_POOL; ++i) {
        const HqProxyEntry& p = d->pool[i];
        out->state[i] = p.state;
        out->secure[i] = p.secure;
        if (p.address.type != NET_ADDR_TYPE_UNDEFINED)
            NetAddr_toURLStringWithOptionalPort(&p.address, NetAddr_getPort(&p.address) > 0, out->address[i],
                                                sizeof out->address[i]);
    }
    return true;
}
