// The XMPP client species: the sign-in sequence on the connection handler,
// with the stanza handling of XmppSession doing the protocol. States:
// Common (fallback only), Idle, Connected, Encrypted, Autenticated, Signedin.
#include "xmpp/xmppfsm.h"

#include <cstring>
#include <mutex>
#include <string>

#include "connhandler/connhandler.h"
#include "netaddr.h"
#include "sockhandler/dnsresolver.h"

namespace {

constexpr FsmAddr kSelf{SPEC_xmpp_client, 0};

std::mutex g_lock;
XmppClientCallbacks g_callbacks;
bool g_allowPlain = false;

template <typename T>
const T* payload(FsmTask* task) {
    if (!task->msg || task->msg->len < sizeof(T)) return nullptr;
    return static_cast<const T*>(fsm_msgData(task->msg));
}

// Copies a fixed text field that may lack its terminator.
template <size_t N>
std::string field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

class ClientPort : public XmppClientPort {
public:
    FsmTask* task = nullptr;
    LogModule* module = nullptr;
    std::string domain;

    void sendText(const std::string& text) override {
        // The handler takes at most one copy buffer per request.
        for (size_t at = 0; at < text.size(); at += CONN_SECURE_COPY_SIZE) {
            const size_t n = std::min(text.size() - at, size_t(CONN_SECURE_COPY_SIZE));
            connhandler_send_tcp_packet(XMPP_CONNECTION_ID, reinterpret_cast<const uint8_t*>(text.data() + at),
                                        int(n));
        }
    }
    void toSelf(XmppSelfSignal signal) override {
        switch (signal) {
        case XmppSelfSignal::AuthenticationChallenge:
            fsm_sendQuickSelfMsg(task, XMPPc_Authentication_Challenge, fsm_getBuf(task, 4));
            break;
        case XmppSelfSignal::AuthenticationConfirmed:
            fsm_sendQuickSelfMsg(task, XMPPc_Authentication_Confirmed, fsm_getBuf(task, 4));
            break;
        case XmppSelfSignal::FailureGoToIdle:
            fsm_sendQuickSelfMsg(task, XMPPc_Failure_Go_To_Idle, fsm_getBuf(task, 4));
            break;
        case XmppSelfSignal::SessionStarted: {
            MsgBuf* buf = fsm_getBuf(task, 4);
            if (!fsm_sendMsg(task, XMPPc_Session_Started, kSelf.specId, kSelf.instance, buf))
                fsm_returnMsgBuf(task, buf);
            break;
        }
        }
    }
    // The server must prove the XMPP domain.
    void startEncryption() override { connhandler_start_encryption_req(XMPP_CONNECTION_ID, domain.c_str()); }
    void messageInd(const std::string& from, const std::string& body, const char* contentType) override {
        MsgBuf* buf = fsm_getBuf(task, sizeof(XmppSipMessageInd));
        auto* m = static_cast<XmppSipMessageInd*>(fsm_msgData(buf));
        memset(m, 0, sizeof *m);
        g_strlcpy(m->originator, from.c_str(), sizeof m->originator);
        g_strlcpy(m->body.text, body.c_str(), sizeof m->body.text);
        g_strlcpy(m->body.contentType, contentType, sizeof m->body.contentType);
        if (!fsm_sendMsg(task, SIP_Message_Ind, SPEC_HQFSM, 0, buf)) fsm_returnMsgBuf(task, buf);
    }
    void presenceInd(const std::string& from, const std::string& show, const std::string& status,
                     bool hasStatus) override {
        MsgBuf* buf = fsm_getBuf(task, sizeof(XmppSipEventInd));
        auto* m = static_cast<XmppSipEventInd*>(fsm_msgData(buf));
        memset(m, 0, sizeof *m);
        m->bodyLength = int32_t(show.size());
        g_strlcpy(m->body, hasStatus ? status.c_str() : show.c_str(), sizeof m->body);
        g_strlcpy(m->eventPackage, "xmpp_presence", sizeof m->eventPackage);
        g_strlcpy(m->subscriptionState, show.c_str(), sizeof m->subscriptionState);
        m->extra = g_strdup(from.c_str());
        if (!fsm_sendMsg(task, SIP_Event_Ind, SPEC_HQFSM, 0, buf)) {
            g_free(m->extra);
            fsm_returnMsgBuf(task, buf);
        }
    }
    void log(const char* line) override { fsm_log(module, FSM_LOG_DEBUG, "%s", line); }
};

struct ClientPriv {
    FsmStateJob state;  // first: the runtime's state table reads it
    ClientPort port;
    XmppSession session{port};
    XmppStreamReader* reader = nullptr;
    DnsJob* lookup = nullptr;
    // Every connection has the id 5222 at the handler, and an entry there is
    // found by it: a new one is opened only once the handler has confirmed the
    // release of the old, or the old close would end the new entry.
    bool connectionOpen = false;  // the handler holds an entry of ours
    bool releasing = false;       // its release is asked for, not yet confirmed
    bool connectHeld = false;     // a connect waits for that confirmation
    bool superseded = false;      // released for a newer connect: nobody asked to disconnect
    XmppConnectRequest heldConnect{};
};

ClientPriv* g_client = nullptr;  // the one instance, for the look-up's answer (loop thread)

void Common(FsmTask* task);
void Idle(FsmTask* task);
void Connected(FsmTask* task);
void Encrypted(FsmTask* task);
void Autenticated(FsmTask* task);
void Signedin(FsmTask* task);
const FsmStateRow kStates[] = {{0, "Common", Common},     {1, "Idle", Idle},
                               {2, "Connected", Connected}, {3, "Encrypted", Encrypted},
                               {4, "Autenticated", Autenticated}, {5, "Signedin", Signedin}};
constexpr int kStateCount = 6;

ClientPriv* privOf(FsmTask* task) {
    auto* p = static_cast<ClientPriv*>(task->privData);
    p->port.task = task;
    return p;
}

void enter(ClientPriv* p, FsmTask* task, FsmStateJob next) {
    fsm_stateTableEnter(kStates, kStateCount, task->self, &p->state, next);
}

void openConnection(ClientPriv* p, const char* host, int port) {
    const FsmAddr self = kSelf;
    // Local port 0: a fixed one fails beside a local server or a second client.
    if (connhandler_connection_req(XMPP_CONNECTION_ID, 0, host, port, false, &self, nullptr)) p->connectionOpen = true;
}

// The handler confirms the release of an entry it holds with
// CONN_Connection_Terminate_Cnf; of none, nothing comes.
void releaseConnection(ClientPriv* p) {
    if (p->connectionOpen) p->releasing = true;
    p->connectionOpen = false;
    connhandler_connection_free(XMPP_CONNECTION_ID, nullptr);
}

void reportError(ClientPriv* p, int code, const char* text) {
    if (p->session.callbacks.onError) p->session.callbacks.onError(p->session.callbacks.userData, code, text);
}

// The SRV answer, on the loop thread outside any task.
void lookedUp(void*, const DnsAddrTab* found) {
    ClientPriv* p = g_client;
    if (!p) return;
    p->lookup = nullptr;
    if (!found || found->count == 0) {
        reportError(p, XMPP_ERR_SERVER_UNREACHABLE, "unable to find xmpp server");
        return;
    }
    const NetAddr& a = found->addr[0];
    char ip[MAX_NET_ADDR_STRING_SIZE] = "";
    NetAddr_toString(&a, false, ip, sizeof ip);
    int port = NetAddr_getPort(&a);
    if (port <= 0) port = XMPP_DEFAULT_PORT;
    openConnection(p, ip, port);
}

void connect(ClientPriv* p, FsmTask* task, const XmppConnectRequest* m) {
    fsm_setLogLevel(p->port.module, fsm_logLevelFromTrace(task));
    {
        std::lock_guard<std::mutex> lock(g_lock);
        p->session.callbacks = g_callbacks;
        p->session.allowPlainWithoutTls = g_allowPlain;
    }
    const std::string server = field(m->server), jid = field(m->jid);
    p->session.user = field(m->user);
    p->session.password = field(m->password);
    p->session.domain = field(m->domain);
    const XmppConnectTarget target =
        xmpp_connect_target(server.c_str(), jid.c_str(), p->session.user.c_str(), p->session.domain.c_str());
    p->session.fullJid = target.fullJid;
    p->port.domain = p->session.domain;
    if (target.literal) {
        openConnection(p, target.host.c_str(), XMPP_DEFAULT_PORT);
        return;
    }
    if (p->lookup) dnsresolver_cancelJob(p->lookup);
    p->lookup = dnsresolver_srvlookupAsync("xmpp-client", "tcp", target.host.c_str(), 0, lookedUp, nullptr);
}

void resetData(ClientPriv* p) {
    p->session.reset();
    xmpp_stream_reader_reset(p->reader);
}

// The connection is over: its requests can no longer be answered, and the
// next connection starts with no roster, no stale ids and no password.
void connectionEnded(ClientPriv* p) {
    resetData(p);
    p->session.pendingIds.clear();
}

void release(ClientPriv* p) {
    releaseConnection(p);
    connectionEnded(p);
}

void holdConnect(ClientPriv* p, const XmppConnectRequest* m) {
    fsm_log(p->port.module, FSM_LOG_INFO, "%s", "xmpp_client: connect held until the old connection is released");
    p->heldConnect = *m;
    p->connectHeld = true;
}

// In Idle; in another state only while a release is outstanding.
void connectRequested(ClientPriv* p, FsmTask* task) {
    const auto* m = payload<XmppConnectRequest>(task);
    if (!m) return;
    if (p->releasing) {
        holdConnect(p, m);
        return;
    }
    if (p->connectionOpen) {
        // Still dialled, and the handler's answers carry only the id: the
        // latest request wins, the earlier attempt goes first.
        fsm_log(p->port.module, FSM_LOG_INFO, "%s", "xmpp_client: connect while dialling, the earlier attempt is released");
        p->superseded = true;
        release(p);
        holdConnect(p, m);
        return;
    }
    connect(p, task, m);
}

// The release is over: confirmed, or the dial refused (the handler then drops
// the entry and confirms nothing).
void releaseDone(ClientPriv* p, FsmTask* task) {
    p->releasing = false;
    enter(p, task, Idle);
    if (p->superseded) {
        p->superseded = false;
        fsm_log(p->port.module, FSM_LOG_INFO, "%s", "xmpp_client: the earlier connection attempt is released");
    } else {
        fsm_log(p->port.module, FSM_LOG_DEBUG, "%s", "xmpp_client_Common_doCONNConnectionTerminateCnf");
        if (p->session.callbacks.onDisconnected) p->session.callbacks.onDisconnected(p->session.callbacks.userData);
    }
    if (p->connectHeld) {
        p->connectHeld = false;
        connect(p, task, &p->heldConnect);
    }
}

// An answer for a connection whose release is outstanding is that
// connection's, never the next one's.
bool droppedWhileReleasing(ClientPriv* p, FsmTask* task) {
    if (!p->releasing) return false;
    switch (task->signal) {
    case CONN_Connection_Cnf:
    case CONN_Start_Encryption_Cnf:
    case CONN_Start_Encryption_Rej:
        fsm_log(p->port.module, FSM_LOG_INFO, "xmpp_client: %s of a released connection dropped",
                fsm_getSignalName(task->signal));
        return true;
    case CONN_Connection_Rej:
        fsm_log(p->port.module, FSM_LOG_INFO, "%s", "xmpp_client: a released connection attempt was refused");
        releaseDone(p, task);
        return true;
    default: return false;
    }
}

void newStream(ClientPriv* p) {
    xmpp_stream_reader_reset(p->reader);
    p->session.sendStreamHeader();
}

void receive(ClientPriv* p, FsmTask* task) {
    const auto* ind = payload<CONN_INCOMING_PACKET_IND>(task);
    if (!ind || ind->length <= 0) return;
    const size_t length = std::min(size_t(ind->length), sizeof ind->data);
    if (!xmpp_stream_reader_feed(p->reader, reinterpret_cast<const char*>(ind->data), length))
        fsm_log(p->port.module, FSM_LOG_WARNING, "%s: unable to parse incoming data (%s)",
                "xmpp_client_Common_doCONNIncomingPacketInd", xmpp_stream_reader_error(p->reader));
}

void Common(FsmTask* task) {
    ClientPriv* p = privOf(task);
    if (droppedWhileReleasing(p, task)) return;
    switch (task->signal) {
    case CONN_Incoming_Packet_Ind: receive(p, task); break;
    case CONN_Excpt_Ind:
        enter(p, task, Idle);
        fsm_log(p->port.module, FSM_LOG_INFO, "%s: lost connection %d", "xmpp_client_Common_doCONNExcptInd",
                payload<CONN_CONNECTION_REJ>(task) ? payload<CONN_CONNECTION_REJ>(task)->connId : -1);
        // The handler has dropped the entry with the report: no release to wait for.
        p->connectionOpen = false;
        connhandler_connection_free(XMPP_CONNECTION_ID, nullptr);
        connectionEnded(p);
        reportError(p, XMPP_ERR_LOST_CONNECTION, "lost connection to xmpp server");
        break;
    case CONN_Connection_Terminate_Cnf:
        // Only the release of our own entry is confirmed: none is owed to a
        // connection opened after it.
        if (!p->releasing) {
            fsm_log(p->port.module, FSM_LOG_INFO, "%s: no release outstanding, ignored",
                    "xmpp_client_Common_doCONNConnectionTerminateCnf");
            break;
        }
        releaseDone(p, task);
        break;
    case CONN_Packet_Send_Cnf: break;
    case XMPP_DisConnect_Req:
        // The handler confirms it to the connection's owner once the socket is
        // closed; the state changes then. It is the latest request: a connect
        // held before it is dropped.
        p->connectHeld = false;
        p->superseded = false;
        release(p);
        break;
    case XMPP_Connect_Req:
        // Outside Idle a connect waits only for a release under way.
        if (p->releasing) connectRequested(p, task);
        else fsm_unexpectedMsg(task, task->msg);
        break;
    case XMPP_Publish_Presence_Req: {
        const auto* m = payload<XMPP_TEXT_REQ>(task);
        if (!m) break;
        p->session.presenceShow = field(m->text);
        p->session.hasPresenceShow = true;
        break;
    }
    case XMPPc_Failure_Go_To_Idle:
        enter(p, task, Idle);
        release(p);
        fsm_log(p->port.module, FSM_LOG_INFO, "%s", "xmpp_client_Common_doXMPPcFailureGoToIdle");
        break;
    default: fsm_unexpectedMsg(task, task->msg); break;
    }
}

void Idle(FsmTask* task) {
    ClientPriv* p = privOf(task);
    if (droppedWhileReleasing(p, task)) return;
    switch (task->signal) {
    case XMPP_Connect_Req: connectRequested(p, task); break;
    case CONN_Connection_Cnf:
        enter(p, task, Connected);
        p->session.encrypted = false;
        newStream(p);
        break;
    case CONN_Connection_Rej:
        fsm_log(p->port.module, FSM_LOG_INFO, "%s: connection failed ? wrong port ?",
                "xmpp_client_Idle_doCONNConnectionRej");
        p->connectionOpen = false;  // the handler has dropped the entry
        connhandler_connection_free(XMPP_CONNECTION_ID, nullptr);
        reportError(p, XMPP_ERR_SERVER_UNREACHABLE, "Unable to connect to xmpp server");
        break;
    case CONN_Incoming_Packet_Ind: break;
    case CONN_Excpt_Ind:
        // The connection was already given up (TLS refused, sign-in failed) and
        // that was reported; its socket failing on the way out is no second error.
        fsm_log(p->port.module, FSM_LOG_INFO, "%s: connection %d lost after its release", "xmpp_client_Idle_doCONNExcptInd",
                payload<CONN_CONNECTION_REJ>(task) ? payload<CONN_CONNECTION_REJ>(task)->connId : -1);
        break;
    default: Common(task); break;
    }
}

void authentication(ClientPriv* p, FsmTask* task) {
    if (task->signal == XMPPc_Authentication_Challenge) {
        p->session.sendAuthPlain();
        return;
    }
    enter(p, task, Autenticated);
    newStream(p);
}

void Connected(FsmTask* task) {
    ClientPriv* p = privOf(task);
    if (droppedWhileReleasing(p, task)) return;
    switch (task->signal) {
    case CONN_Start_Encryption_Cnf:
        enter(p, task, Encrypted);
        p->session.encrypted = true;
        newStream(p);
        break;
    case CONN_Start_Encryption_Rej:
        // The server did not prove the domain: nothing more goes to it.
        fsm_log(p->port.module, FSM_LOG_WARNING, "Encryption DENIED ??");
        enter(p, task, Idle);
        release(p);
        reportError(p, XMPP_ERR_SERVER_UNREACHABLE, "TLS refused: the server did not prove the xmpp domain");
        break;
    case XMPPc_Authentication_Challenge:
    case XMPPc_Authentication_Confirmed: authentication(p, task); break;
    default: Common(task); break;
    }
}

void Encrypted(FsmTask* task) {
    ClientPriv* p = privOf(task);
    switch (task->signal) {
    case XMPPc_Authentication_Challenge:
    case XMPPc_Authentication_Confirmed: authentication(p, task); break;
    default: Common(task); break;
    }
}

void Autenticated(FsmTask* task) {
    ClientPriv* p = privOf(task);
    if (task->signal != XMPPc_Session_Started) {
        Common(task);
        return;
    }
    enter(p, task, Signedin);
    fsm_log(p->port.module, FSM_LOG_INFO, "%s", "xmpp_client_Autenticated_doXMPPcSessionStarted");
    if (p->session.callbacks.onSignedIn) p->session.callbacks.onSignedIn(p->session.callbacks.userData);
    p->session.sendDiscoInfoQuery();
}

void Signedin(FsmTask* task) {
    ClientPriv* p = privOf(task);
    switch (task->signal) {
    case XMPP_Roster_Req: p->session.sendRosterQuery(); break;
    case XMPP_Vcard_Req: {
        const auto* m = payload<XMPP_TEXT_REQ>(task);
        if (m) p->session.sendVcardQuery(field(m->text).c_str());
        break;
    }
    case XMPP_Publish_Presence_Req: {
        const auto* m = payload<XMPP_TEXT_REQ>(task);
        if (m) p->session.sendPresence(field(m->text).c_str());
        break;
    }
    case XMPP_Send_Message_Req: {
        const auto* m = payload<XMPP_SEND_MESSAGE_REQ>(task);
        if (m) p->session.sendChatMessage(field(m->to).c_str(), field(m->body).c_str());
        break;
    }
    default: Common(task); break;
    }
}

void construct(FsmTask* task) {
    auto* p = new ClientPriv();
    p->state = Idle;
    p->port.task = task;
    p->port.module = fsm_getLogModule("xmpp_client");
    p->reader = xmpp_stream_reader_new(xmpp_client_stream_start_cb, xmpp_client_stream_end_cb, xmpp_client_stanza_cb,
                                       &p->session);
    task->privData = p;
    g_client = p;
}

void destruct(FsmTask* task) {
    auto* p = static_cast<ClientPriv*>(task->privData);
    if (!p) return;
    g_client = nullptr;
    if (p->lookup) dnsresolver_cancelJob(p->lookup);
    xmpp_stream_reader_free(p->reader);
    delete p;
    task->privData = nullptr;
}

const char* stateName(int index) { return fsm_stateTableName(kStates, kStateCount, index); }
int stateIndex(const char* name) { return fsm_stateTableIndex(kStates, kStateCount, name); }
int stateCurrent(const void* priv) { return fsm_stateTableCurrent(kStates, kStateCount, priv); }
void stateSet(void* priv, int index) { fsm_stateTableSet(kStates, kStateCount, priv, index); }

}  // namespace

const SPEC_DESC xmpp_client_specDesc = {fsm_runStateJob, construct,    destruct, stateName,
                                        stateIndex,      stateCurrent, stateSet};

void xmpp_client_setCallbacks(const XmppClientCallbacks& callbacks) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_callbacks = callbacks;
}

void xmpp_client_setAllowPlainWithoutTls(bool allow) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_allowPlain = allow;
}

bool xmpp_client_post(uint32_t signal, const void* body, uint32_t length) {
    GlobData* glob = sys_getGlobData();
    if (!glob) return false;
    MsgBuf* buf = sys_getBuf(glob, kSelf, length ? length : 4);
    if (!buf) return false;
    if (length) memcpy(fsm_msgData(buf), body, length);
    if (!sys_sendFarMsg(signal, kSelf.specId, kSelf.instance, kSelf.specId, kSelf.instance, buf)) {
        sys_freeBuf(buf);
        return false;
    }
    return true;
}
