// dnsresolver: answers look-up requests with DNSRESOLVER_HostByName_Cnf or
// _Rej. Files and literal lists are answered at once; DNS names are looked up
// by a job on a worker thread, so that no other machine waits for the network.
#include "dnsresolver/dnsresolverfsm.h"

#include <glib.h>

#include <cstring>
#include <list>

#include "sockhandler/dnsresolver.h"

namespace {

// Ports given to plain address records when a service has no SRV record to name one.
constexpr int kPortSip = 5060, kPortSips = 5061, kPortXmpp = 5222, kPortHttp = 80, kPortHttps = 443;

struct Priv;

// One look-up in flight: its request, where the answer goes, and the table found.
struct Job {
    Priv* owner;
    // Needed by destruct to cancel the job; null until dnsresolver_startJob has returned.
    DnsJob* handle;
    // A copy, because the worker reads it after the handler that received the message has
    // returned.
    DNSRESOLVER_HOSTBYNAME_REQ req;
    FsmAddr requester;
    DnsAddrTab found;
    // Set by jobWork together with found, and read by jobDone after the work has ended.
    bool ok;
};

struct Priv {
    // Kept as the first member: construct enters the state through its address, while stateCurrent
    // and stateSet pass on the bare private-data pointer.
    FsmStateJob state;
    LogModule* log;
    // The latest sender only. Each Job carries its own requester, because a later request
    // overwrites this one while earlier look-ups are still running.
    FsmAddr requester;
    // Jobs started and not yet finished; destruct cancels whatever is left here.
    std::list<Job*> jobs;
};

Priv* privOf(FsmTask* task) { return static_cast<Priv*>(task->privData); }

// Any value other than the two single versions counts as both.
const char* versionText(int32_t v) {
    return v == DNSRES_IPV4 ? "4, only" : v == DNSRES_IPV6 ? "6, only" : "both 4 and 6";
}

void logFound(LogModule* log, const DnsAddrTab* t) {
    for (int i = 0; i < t->count; ++i) {
        char text[80];
        NetAddr_toString(&t->addr[i], NetAddr_getPort(&t->addr[i]) != 0, text, sizeof text);
        fsm_log(log, FSM_LOG_INFO, "'%s': '%s'", "Server found:", text);
    }
}

// Sends the answer from inside a handler or, for a finished job, by posting.
void answer(FsmTask* task, FsmAddr to, const DnsAddrTab* found, bool ok, int32_t cookie, LogModule* log,
            const char* name) {
    MsgBuf* buf;
    uint32_t signal;
    if (ok) {
        logFound(log, found);
        signal = DNSRESOLVER_HostByName_Cnf;
        // A finished job has no running task to take a buffer from, so the buffer is fetched in
        // the name of this species.
        buf = task ? fsm_getBuf(task, sizeof(DnsAddressTable))
                   : sys_getBufFor({SPEC_dnsresolver_ID, 0}, sizeof(DnsAddressTable));
        auto* t = static_cast<DnsAddressTable*>(fsm_msgData(buf));
        // Copied whole into the message, so the caller's table may go away as soon as this
        // returns.
        t->table = *found;
        t->cookie = cookie;
    } else {
        fsm_log(log, FSM_LOG_TRACE, "dnsresolver: could not find '%s' in DNS", name);
        signal = DNSRESOLVER_HostByName_Rej;
        buf = task ? fsm_getBuf(task, sizeof(DNSRESOLVER_HOSTBYNAME_REJ))
                   : sys_getBufFor({SPEC_dnsresolver_ID, 0}, sizeof(DNSRESOLVER_HOSTBYNAME_REJ));
        static_cast<DNSRESOLVER_HOSTBYNAME_REJ*>(fsm_msgData(buf))->cookie = cookie;
    }
    bool sent = task ? fsm_sendMsg(task, signal, to.specId, to.instance, buf)
                     : sys_postMsg(sys_getGlobData(), signal, to.specId, to.instance, SPEC_dnsresolver_ID, 0, buf);
    // A message that was not accepted still belongs to us, and its buffer goes back the way it was
    // obtained.
    if (!sent) {
        if (task)
            fsm_returnMsgBuf(task, buf);
        else
            sys_freeBuf(buf);
    }
}

// Runs on the worker thread and touches nothing but the job, so it needs no lock against the
// handlers.
void jobWork(void* data) {
    auto* job = static_cast<Job*>(data);
    job->ok = dnsresolver_lookup(&job->req, &job->found);
}

// Changes the list that hostByName and destruct also use, without a lock, so it has to run on
// their thread. The job leaves the list first, so that destruct cannot cancel a finished one.
// Deleting it is left to jobFree.
void jobDone(void* data) {
    auto* job = static_cast<Job*>(data);
    job->owner->jobs.remove(job);
    answer(nullptr, job->requester, &job->found, job->ok, job->req.cookie, job->owner->log, job->req.name);
}

void jobFree(void* data) { delete static_cast<Job*>(data); }

void hostByName(FsmTask* task, Priv* p) {
    DNSRESOLVER_HOSTBYNAME_REQ req{};
    // A short message fills only the front of the zeroed request, and its missing fields read as 0
    // (SIP service, IPv4 only); a longer one is cut to the struct's size.
    const uint32_t len = task->msg->len < sizeof req ? task->msg->len : uint32_t(sizeof req);
    memcpy(&req, fsm_msgData(task->msg), len);
    // The name comes from the message and may lack its terminator, which the string functions
    // below depend on.
    req.name[sizeof req.name - 1] = '\0';
    p->requester = task->sender;
    fsm_log(p->log, FSM_LOG_TRACE, "dnsresolver: looking up '%s', ip_version %s", req.name, versionText(req.ipVersion));
    DnsAddrTab found{};
    // Files and literal addresses need no network: answered at once.
    if (strstr(req.name, "srv_list.txt") || dnsresolver_parseAddressList(&found, req.name) > 0 || !req.name[0]) {
        // An empty name also ends up here: the look-up fails at once and the requester gets the
        // Rej.
        bool ok = dnsresolver_lookup(&req, &found);
        answer(task, task->sender, &found, ok, req.cookie, p->log, req.name);
        return;
    }
    auto* job = new Job{p, nullptr, req, task->sender, {}, false};
    // Listed before the start, so that jobDone finds the job to remove and destruct knows of it.
    p->jobs.push_back(job);
    // The handle is stored through job, so the job must not be finished and freed before this call
    // returns.
    job->handle = dnsresolver_startJob(job, jobFree, jobWork, jobDone);
}

void Ready(FsmTask* task);
// Takes the signals that Ready does not handle itself.
void Common(FsmTask* task) { fsm_unexpectedMsg(task, task->msg); }

// The number in a row is its position, and kStateCount has to grow with the table.
const FsmStateRow kStates[] = {{0, "Common", Common}, {1, "Ready", Ready}};
constexpr int kStateCount = 2;

// Sends an answer that consists of its signal alone.
void reply(FsmTask* task, uint32_t signal, FsmAddr to) {
    MsgBuf* buf = fsm_getBuf(task, 0);
    if (!fsm_sendMsg(task, signal, to.specId, to.instance, buf)) fsm_returnMsgBuf(task, buf);
}

void Ready(FsmTask* task) {
    Priv* p = privOf(task);
    switch (task->signal) {
    case DNSRESOLVER_Config_Req: {
        p->requester = task->sender;
        // The most detailed trace level switched on wins: 2 before 1, and INFO with neither.
        int level = fsm_traceEnabled(task, 2)   ? FSM_LOG_TRACE
                    : fsm_traceEnabled(task, 1) ? FSM_LOG_DEBUG
                                                : FSM_LOG_INFO;
        fsm_setLogLevel(p->log, level);
        reply(task, DNSRESOLVER_Config_Cnf, p->requester);
        break;
    }
    // Only confirms. Look-ups in flight go on and are still answered, and the state stays Ready.
    case DNSRESOLVER_Force_To_Idle_Req: reply(task, DNSRESOLVER_Force_To_Idle_Cnf, task->sender); break;
    case DNSRESOLVER_HostByName_Reg: hostByName(task, p); break;
    default: Common(task); break;
    }
}

void construct(FsmTask* task) {
    auto* p = new Priv();
    p->log = fsm_getLogModule("dnsresolver");
    p->requester = {FSM_NO_ID, 0};
    task->privData = p;
    fsm_stateTableEnter(kStates, kStateCount, task->self, &p->state, Ready);
}

void destruct(FsmTask* task) {
    Priv* p = privOf(task);
    // Nothing to do if there is no private data, as after an earlier destruct.
    if (!p) return;
    // A cancelled job never calls back; its data goes once the worker lets go.
    for (Job* job : p->jobs) dnsresolver_cancelJob(job->handle);
    // The jobs themselves are not deleted here. A cancelled one may still be in jobWork, which
    // never reads owner, so it does not touch the memory released now.
    delete p;
    task->privData = nullptr;
}

const char* stateName(int index) { return fsm_stateTableName(kStates, kStateCount, index); }
int stateIndex(const char* name) { return fsm_stateTableIndex(kStates, kStateCount, name); }
int stateCurrent(const void* priv) { return fsm_stateTableCurrent(kStates, kStateCount, priv); }
void stateSet(void* priv, int index) { fsm_stateTableSet(kStates, kStateCount, priv, index); }

// Address records of the name with the service's default port (the look-up
// keeps only the IP version asked for).
void addresses(DnsAddrTab* t, const char* name, int version, int port, bool secure) {
    dnsresolver_gio_A_recordLookup(t, name, version, port, secure);
}

}  // namespace

const SPEC_DESC dnsresolver_specDesc = {fsm_runStateJob, construct,    destruct, stateName,
                                        stateIndex,      stateCurrent, stateSet};

// The table is cleared first, so a false result leaves a valid table behind. In the DNS part each
// step runs only while count is still 0: the first one to find something decides the answer.
bool dnsresolver_lookup(const DNSRESOLVER_HOSTBYNAME_REQ* req, DnsAddrTab* out) {
    memset(out, 0, sizeof *out);
    const char* name = req->name;
    if (!name[0]) return false;
    // Any name containing this text is taken as a file path and never reaches DNS, even when the
    // file cannot be read.
    if (strstr(name, "srv_list.txt")) return dnsresolver_readAddressFile(out, name) && out->count > 0;
    if (dnsresolver_parseAddressList(out, name) > 0) {
        // The answer says "no port" with 0.
        for (int i = 0; i < out->count; ++i)
            if (NetAddr_getPort(&out->addr[i]) < 0) NetAddr_setIpPort(&out->addr[i], 0);
        return true;
    }
    // Drops whatever the failed parse may have written; leftovers would make the count checks
    // below skip the fallbacks.
    memset(out, 0, sizeof *out);
    const int v = req->ipVersion;
    switch (req->service) {
    case DNSRES_SERVICE_SIP:
        // Secure SRV records come first, then plain ones. With neither, the addresses go out with
        // port 0, so no port and no transport security is claimed for them.
        if (req->scheme == DNSRES_SCHEME_AUTO) {
            dnsresolver_gio_srvlookup(out, "sips", "tcp", name, v);
            if (out->count == 0) dnsresolver_gio_srvlookup(out, "sip", "tcp", name, v);
            if (out->count == 0) addresses(out, name, v, 0, false);
        } else if (req->scheme == DNSRES_SCHEME_SECURE_SIP) {
            // No fallback to the plain "sip" records here: a domain that has only those, and no
            // address of its own, is rejected.
            dnsresolver_gio_srvlookup(out, "sips", "tcp", name, v);
            if (out->count == 0) addresses(out, name, v, kPortSips, true);
        } else {
            dnsresolver_gio_srvlookup(out, "sip", "tcp", name, v);
            if (out->count == 0) addresses(out, name, v, kPortSip, false);
        }
        break;
    case DNSRES_SERVICE_XMPP_CLIENT:
        dnsresolver_gio_srvlookup(out, "xmpp-client", "tcp", name, v);
        if (out->count == 0) addresses(out, name, v, kPortXmpp, false);
        break;
    case DNSRES_SERVICE_HTTP:
        dnsresolver_gio_srvlookup(out, "http", "tcp", name, v);
        if (out->count == 0) addresses(out, name, v, kPortHttp, false);
        break;
    case DNSRES_SERVICE_HTTPS:
        dnsresolver_gio_srvlookup(out, "https", "tcp", name, v);
        if (out->count == 0) addresses(out, name, v, kPortHttps, true);
        break;
    // An unknown service asks for no SRV records at all.
    default: addresses(out, name, v, kPortSip, false); break;
    }
    return out->count > 0;
}
