// HTTPFSM: up to 20 sessions, each one GET over a connection of its own or a
// pooled socket, on the state-machine thread. get() posts requests from any
// thread; results come back through the session's callbacks.
#include "httpclient/httpfsm.h"

#include <gio/gio.h>
#include <glib.h>

#include <cstring>
#include <map>
#include <string>

#include "httpclient/httpproof.h"
#include "httpint.h"
#include "sockhandler/sockhandler.h"

namespace {

constexpr FsmAddr kSock = {FSM_ID(FSMMOD_SOCKHANDLER, 0), 0};
constexpr FsmAddr kSelf = {SPEC_HTTPFSM_ID, 0};
constexpr uint32_t kConnectTimeoutSec = 10;
constexpr uint32_t kInputSize = 64 * 1024;  // what one NET_Read_Ind can carry
constexpr uint32_t kDwLocalWrap = 0xdeafbeee;
const char kDefaultCiphers[] = "ALL:@STRENGTH";

enum DnsStage : int32_t { DNS_SRV = 0, DNS_ADDRESS = 1 };

struct DnsAnswer {
    uint32_t dwLocal;
    int32_t stage;
    int32_t found;
    NetAddr addr;
};

// The one instance's data, for get() on other threads.
std::mutex g_instanceLock;
HttpPriv* g_instance = nullptr;
HttpClientSettings g_settings = httpfsm_defaultSettings();

// A request get() posted that the loop has not taken yet: a stop frees the
// queued message unread, so the destruction answers it. Under g_instanceLock.
struct PostedGet {
    int sessionId;
    HttpResultCb resultCb;
    void* userData;
    char* tlsServerName;  // the message's copy
};
std::map<const MsgBuf*, PostedGet> g_posted;

void takePosted(const MsgBuf* msg) {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    g_posted.erase(msg);
}

std::mutex g_counterLock;
uint32_t g_sessionCounter = 0;
uint32_t g_dwLocalCounter = 0;

LogModule* logModule() { return fsm_getLogModule("HTTPFSM"); }

HttpPriv* privOf(FsmTask* task) { return static_cast<HttpPriv*>(task->privData); }

uint32_t nextDwLocal() {
    std::lock_guard<std::mutex> guard(g_counterLock);
    if (++g_dwLocalCounter >= kDwLocalWrap) g_dwLocalCounter = 1;
    return g_dwLocalCounter;
}

void setState(HttpConn* c, int next) {
    if (c->state == next) return;
    fsm_log(logModule(), FSM_LOG_DEBUG, "Conn (%p) state: %s->%s\n", static_cast<void*>(c), HTTP_stateName(c->state),
            HTTP_stateName(next));
    c->state = next;
}

bool isErrorDocument(const char* text) {
    return text && strstr(text, "<Error>") && strstr(text, "<Title>") && strstr(text, "<Message>");
}

HttpSession* findByLocal(HttpPriv* p, uint32_t dwLocal) {
    for (HttpSession& s : p->sessions)
        if (s.inUse && s.dwLocal == dwLocal) return &s;
    return nullptr;
}

// The session whose connection receives the socket events of this local id.
HttpSession* findBySocketKey(HttpPriv* p, uint32_t key) {
    for (HttpSession& s : p->sessions)
        if (s.inUse && s.conn.socketKey == int32_t(key)) return &s;
    return nullptr;
}

HttpSession* findById(HttpPriv* p, int32_t id) {
    if (id == 0) return nullptr;
    for (HttpSession& s : p->sessions)
        if (s.inUse && s.sessionId == id) return &s;
    return nullptr;
}

void sendResp(FsmTask* task, HttpSession* s, int32_t type, const char* data, int32_t length, int status) {
    MsgBuf* buf = fsm_getBuf(task, sizeof(HTTP_REQUEST_RESP));
    auto* m = static_cast<HTTP_REQUEST_RESP*>(fsm_msgData(buf));
    memset(m, 0, sizeof *m);
    m->type = type;
    m->status = uint16_t(status);
    m->length = length;
    m->sessionId = s->sessionId;
    m->data = nullptr;
    if (data) {
        // A copy of its own, NUL-terminated for the URL of a failure.
        m->data = static_cast<char*>(g_malloc(gsize(length) + 1));
        memcpy(m->data, data, size_t(length));
        m->data[length] = '\0';
    }
    uint32_t signal = s->conn.https ? HTTPS_Request_Resp : HTTP_Request_Resp;
    if (!fsm_sendMsg(task, signal, s->requester.specId, s->requester.instance, buf)) {
        g_free(m->data);
        fsm_returnMsgBuf(task, buf);
    }
}

void stopRequestTimer(FsmTask* task, HttpPriv* p) {
    if (!p->requestTimer) return;
    fsm_stopTimer(task, p->requestTimer);
    p->requestTimer = 0;
    p->requestTimerSession = 0;
}

void poolRemove(HttpPriv* p, uint32_t dwLocal) {
    std::lock_guard<std::recursive_mutex> guard(p->lock);
    p->pool.erase(dwLocal);
}

// The socket of this local id is gone: the library no longer reads into its buffer.
void socketGone(HttpPriv* p, uint32_t dwLocal) {
    poolRemove(p, dwLocal);
    p->closing.erase(dwLocal);
    auto it = p->inputs.find(dwLocal);
    if (it == p->inputs.end()) return;
    g_free(it->second);
    p->inputs.erase(it);
}

// Closes the socket a connection holds and drops it from the pool.
void closeSocket(FsmTask* task, HttpPriv* p, HttpConn* c) {
    if (c->socketKey < 0) return;
    p->closing.insert(uint32_t(c->socketKey));
    sockhandler_close_req(task, kSock, uint32_t(c->socketKey));
    poolRemove(p, uint32_t(c->socketKey));
    c->socketKey = -1;
    c->socketId = -1;
}

void releaseSession(FsmTask* task, HttpPriv* p, HttpSession* s) {
    std::lock_guard<std::recursive_mutex> guard(p->lock);
    HttpConn* c = &s->conn;
    if (c->dns) dnsresolver_cancelJob(c->dns);
    c->dns = nullptr;
    if (c->socketKey >= 0) {
        auto it = p->pool.find(uint32_t(c->socketKey));
        // Only a socket between responses can serve another request.
        if (c->state == HTTPCONN_CONNECTED && it != p->pool.end())
            it->second.inUse = false;
        else
            closeSocket(task, p, c);
    }
    if (p->requestTimerSession == s->sessionId) stopRequestTimer(task, p);
    HttpUrl_free(&c->url);
    HttpBodyBuffer_free(&s->body);
    g_free(s->tlsServerName);
    g_free(s->filePath);
    g_free(s->postBody);
    s->~HttpSession();
    new (s) HttpSession();
    s->conn.socketKey = -1;
    s->conn.socketId = -1;
    s->conn.state = HTTPCONN_IDLE;
}

// Result of a session: the callback, then the session is released.
void failSession(FsmTask* task, HttpPriv* p, HttpSession* s, int code, const char* text) {
    std::lock_guard<std::recursive_mutex> guard(p->lock);
    const char* shown = isErrorDocument(text) ? text : HTTP_errorText(code);
    fsm_log(logModule(), FSM_LOG_DEBUG, "HTTPFSM_failSession: session %d code %d (%s)\n", s->sessionId, code,
            text ? text : "");
    HttpResultCb cb = s->resultCb ? s->resultCb : s->completionCb;
    void* user = s->userData;
    int id = s->sessionId;
    s->resultCb = s->completionCb = nullptr;
    s->dataCb = nullptr;
    if (cb) cb(user, id, code, shown);
    releaseSession(task, p, s);
}

// ---- requests on the wire --------------------------------------------------------

std::string hostForHeader(const HttpConn* c) { return c->url.host; }

std::string buildGetHead(const HttpPriv* p, const HttpSession* s, std::string* logged) {
    const HttpConn* c = &s->conn;
    char* line = g_strdup_printf(
        "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Norvel/Kestro/httplib/0.2 (%s)\r\nAccept-Language: en-us\r\n"
        "Accept-Encoding: identity\r\nAccept-Charset: ISO-8859-1,utf-8\r\n"
        "Accept: text/*, application/xml, application/octet-stream\r\n",
        c->url.path ? c->url.path : "/", hostForHeader(c).c_str(), "Windows");
    std::string head = line;
    g_free(line);
    *logged = head;
    std::string proof =
        HTTP_clientProof(s->user.c_str(), s->password.c_str(), nullptr, p->settings.clientProofKey.c_str());
    if (!proof.empty()) head += "X-ClientProof: " + proof + "\r\n";
    std::string rest =
        "X-AuthDomain: " + (s->domain.empty() ? hostForHeader(c) : s->domain) + "\r\n" + "Connection: keep-alive\r\n";
    head += rest;
    *logged += rest;
    if (!s->extraHeader.empty()) {
        head += s->extraHeader + "\r\n";
        // Authorization lines carry credentials: never logged.
        if (g_ascii_strncasecmp(s->extraHeader.c_str(), "Authorization:", 14) != 0) *logged += s->extraHeader + "\r\n";
    }
    head += "\r\n";
    *logged += "\r\n";
    return head;
}

std::string bareHost(const char* host);

// The name a TLS handshake of this session checks ("" when it checks none).
std::string checkedName(const HttpSession* s) {
    if (!s->conn.https || !s->checkName) return std::string();
    return s->tlsServerName ? s->tlsServerName : bareHost(s->conn.url.host);
}

// What a TLS socket's handshake trusted and presented: a socket serves only
// requests that would have made the same handshake.
std::string tlsIdentity(const HttpSession* s) {
    if (!s->conn.https) return std::string();
    return std::string(s->tls.certName) + '\n' + s->tls.certFile + '\n' + s->tls.keyFile;
}

void onHead(void* user, const HttpMsg* msg);
void onData(void* user, const char* data, uint32_t length);
void onHeader(void* user, const char* line, uint32_t length);

void armRequestTimer(FsmTask* task, HttpPriv* p, HttpSession* s) {
    if (s->progressCb) return;
    // One request timer for the client: a new request replaces it.
    stopRequestTimer(task, p);
    p->requestTimer =
        fsm_startTimerSec(task, HTTPFSM_REQUEST_TIMEOUT_SEC, HTTP_Request_Timeout, uint32_t(s->sessionId));
    p->requestTimerSession = s->sessionId;
}

void sendResp(FsmTask* task, HttpSession* s, int32_t type, const char* data, int32_t length, int status);

// Writes a request's text under the request timer; then the response is read.
void sendHead(FsmTask* task, HttpPriv* p, HttpSession* s, const std::string& head) {
    HttpConn* c = &s->conn;
    armRequestTimer(task, p, s);
    MsgBuf* msg = fsm_getBuf(task, uint32_t(sizeof(NET_SEND_REQ) + head.size()));
    memcpy(sockhandler_getSendData(msg), head.data(), head.size());
    if (!sockhandler_send_req(task, kSock, uint32_t(c->socketId), msg, uint32_t(head.size()), 0, nullptr)) {
        failSession(task, p, s, HTTP_ERR_NETWORK, nullptr);
        return;
    }
    setState(c, HTTPCONN_GET_HDRS);
}

void traceCall(FsmTask* task, const char* where) {
    if (!fsm_traceEnabled(task, HTTPFSM_TRACE_CALLS)) return;
    fsm_log(logModule(), FSM_LOG_TRACE, "**TRACE-%d %s-%d** Call@%s\n", int(HTTPFSM_TRACE_CALLS),
            fsm_getSpecieName(task->self.specId), int(task->self.instance), where);
}

// On a connected connection: the request goes out (GET) or waits for its body
// (POST; HTTP_startRequest).
void sendRequest(FsmTask* task, HttpPriv* p, HttpSession* s) {
    HttpConn* c = &s->conn;
    // Connected to a proxy: the request asks for the URL it was made for.
    if (!c->proxyUrl.empty() && !HttpUrl_decode(&c->url, c->requestUrl.c_str())) {
        failSession(task, p, s, HTTP_ERR_INVALID_URL, nullptr);
        return;
    }
    if (s->method == HTTPREQ_POST) {
        // The requester sends the body once it hears the connection is ready.
        HttpReaderCallbacks cb{s, onHead, onData, onHeader};
        HttpReader_init(&c->reader, &cb, int64_t(p->settings.maxBody));
        setState(c, HTTPCONN_POST_BODY);
        traceCall(task, " httpfsm_postready_cb. ");
        sendResp(task, s, HTTPRESP_POST_READY, nullptr, 0, 0);
        return;
    }
    std::string logged;
    std::string head = buildGetHead(p, s, &logged);
    fsm_log(logModule(), FSM_LOG_DEBUG, "%s: sending %s\n%s", "HTTP_handle_request", "GET", logged.c_str());
    HttpReaderCallbacks cb{s, onHead, onData, onHeader};
    HttpReader_init(&c->reader, &cb, int64_t(p->settings.maxBody));
    HttpBodyBuffer_free(&s->body);
    HttpBodyBuffer_init(&s->body, p->settings.maxBody);
    sendHead(task, p, s, head);
}

// Writes the POST head and body (HTTP_sendPostData); then the response is read.
void sendPostData(FsmTask* task, HttpPriv* p, HttpSession* s, const char* contentType) {
    HttpConn* c = &s->conn;
    if (c->state != HTTPCONN_POST_BODY) {
        fsm_log(logModule(), FSM_LOG_DEBUG, "HTTP_sendPostData: connection in state %s\n", HTTP_stateName(c->state));
        return;
    }
    std::string head = std::string("POST ") + (c->url.path ? c->url.path : "/") + " HTTP/1.1\r\nHost: " + c->url.host +
                       "\r\nUser-Agent: Norvel/Kestro/httplib/0.2\r\nAccept-Language: en-us\r\n";
    // The logged text leaves out who asks (From) and the credentials.
    std::string logged = head;
    if (!s->user.empty()) head += "From: " + s->user + "\r\n";
    std::string proof =
        HTTP_clientProof(s->user.c_str(), s->password.c_str(), nullptr, p->settings.clientProofKey.c_str());
    if (!proof.empty()) head += "X-ClientProof: " + proof + "\r\n";
    std::string rest = "X-AuthDomain: " + (s->domain.empty() ? std::string(c->url.host) : s->domain) + "\r\n";
    if (!s->postExtra.empty()) rest += s->postExtra + "\r\n";
    head += rest;
    logged += rest;
    if (!s->extraHeader.empty()) {
        head += s->extraHeader + "\r\n";
        if (g_ascii_strncasecmp(s->extraHeader.c_str(), "Authorization:", 14) != 0) logged += s->extraHeader + "\r\n";
    }
    std::string tail = "\r\n";
    if (s->postBody && contentType && *contentType && s->postBodyLength > 0) {
        tail = std::string("Content-Type: ") + contentType +
               "\r\nContent-Length: " + std::to_string(s->postBodyLength) + "\r\n\r\n" +
               std::string(s->postBody, size_t(s->postBodyLength)) + "\r\n";
    }
    head += tail;
    logged += tail;
    fsm_log(logModule(), FSM_LOG_DEBUG, "%s:\n%s\n", "HTTP_create_post_msg", logged.c_str());
    sendHead(task, p, s, head);
}

void connected(FsmTask* task, HttpPriv* p, HttpSession* s) {
    HttpConn* c = &s->conn;
    setState(c, HTTPCONN_CONNECTED);
    {
        std::lock_guard<std::recursive_mutex> guard(p->lock);
        p->pool[uint32_t(c->socketKey)] = PooledSocket{
            uint32_t(c->socketId), uint32_t(c->socketKey), c->remote, 0, HTTPFSM_IDLE_CREDIT, true, c->https,
            checkedName(s),        tlsIdentity(s)};
        if (p->pool.size() == 1 && !p->sockTimer)
            p->sockTimer = fsm_startTimerSec(task, HTTPFSM_SOCK_TICK_SEC, HTTP_Sock_Timeout, 0);
    }
    sendRequest(task, p, s);
}

void connect(FsmTask* task, HttpPriv* p, HttpSession* s) {
    HttpConn* c = &s->conn;
    {
        std::lock_guard<std::recursive_mutex> guard(p->lock);
        for (auto& entry : p->pool) {
            PooledSocket& ps = entry.second;
            // A socket whose peer was checked for another name (or not at all) is no
            // proof for this request.
            if (ps.inUse || ps.https != c->https ||
                (c->https && (ps.verifiedName != checkedName(s) || ps.tlsIdentity != tlsIdentity(s))) ||
                !NetAddr_sameAddr(&ps.remote, &c->remote) || !NetAddr_samePortAndProto(&ps.remote, &c->remote))
                continue;
            ps.inUse = true;
            ps.useCount++;
            ps.credit = HTTPFSM_IDLE_CREDIT;
            c->socketId = int32_t(ps.socketId);
            c->socketKey = int32_t(ps.dwLocal);
            setState(c, HTTPCONN_CONNECTED);
            sendRequest(task, p, s);
            return;
        }
    }
    c->socketKey = int32_t(s->dwLocal);
    SockOpts opts;
    SockOpts_init(&opts);
    // Read mode: each indication brings what one read gave, up to 64 KB.
    uint8_t* input = static_cast<uint8_t*>(g_malloc(kInputSize));
    SockOpts_setInputBuffer(&opts, input, kInputSize);
    p->inputs[s->dwLocal] = input;
    setState(c, HTTPCONN_CONNECTING);
    if (!sockhandler_connect_req(task, kSock, s->dwLocal, &c->remote, kConnectTimeoutSec, &opts)) {
        socketGone(p, s->dwLocal);
        c->socketKey = -1;
        failSession(task, p, s, HTTP_ERR_CONNECT, nullptr);
    }
}

// ---- name look-ups (off the loop thread) -----------------------------------------

void postDnsAnswer(uint32_t dwLocal, int32_t stage, const DnsAddrTab* found) {
    GlobData* glob = sys_getGlobData();
    if (!glob) return;
    MsgBuf* buf = sys_getBufFor(kSelf, sizeof(DnsAnswer));
    auto* a = static_cast<DnsAnswer*>(fsm_msgData(buf));
    memset(a, 0, sizeof *a);
    a->dwLocal = dwLocal;
    a->stage = stage;
    a->found = found && found->count > 0;
    if (a->found) a->addr = found->addr[0];
    if (!sys_postMsg(glob, HTTP_Dns_Answer, kSelf.specId, kSelf.instance, kSelf.specId, kSelf.instance, buf))
        sys_freeBuf(buf);
}

void srvDone(void* user, const DnsAddrTab* found) { postDnsAnswer(GPOINTER_TO_UINT(user), DNS_SRV, found); }
void addressDone(void* user, const DnsAddrTab* found) { postDnsAnswer(GPOINTER_TO_UINT(user), DNS_ADDRESS, found); }

std::string bareHost(const char* host) {
    size_t n = strlen(host);
    if (n >= 2 && host[0] == '[' && host[n - 1] == ']') return std::string(host + 1, n - 2);
    return host;
}

// Decodes the URL of the server to connect to, resolves its host and connects.
void connectUrl(FsmTask* task, HttpPriv* p, HttpSession* s, const char* url) {
    HttpConn* c = &s->conn;
    if (!HttpUrl_decode(&c->url, url)) {
        failSession(task, p, s, HTTP_ERR_INVALID_URL, nullptr);
        return;
    }
    c->port = c->url.port ? c->url.port : (c->https ? 443 : 80);
    std::string host = bareHost(c->url.host);
    if (NetAddr_initFromString(&c->remote, host.c_str(), c->port, NET_PROTO_TCP)) {
        connect(task, p, s);
        return;
    }
    setState(c, HTTPCONN_RESOLVE);
    c->dns = dnsresolver_srvlookupAsync(c->https ? "https" : "http", "tcp", host.c_str(), 2, srvDone,
                                        GUINT_TO_POINTER(s->dwLocal));
}

// Starts a request on a new session: at the proxy when one is given, else at
// the URL's own server.
void requestUrl(FsmTask* task, HttpPriv* p, HttpSession* s, const char* url, const char* proxyUrl) {
    HttpConn* c = &s->conn;
    c->requestUrl = url;
    c->proxyUrl = proxyUrl ? proxyUrl : "";
    connectUrl(task, p, s, c->proxyUrl.empty() ? url : c->proxyUrl.c_str());
}

void doDnsAnswer(FsmTask* task, HttpPriv* p) {
    const auto* a = static_cast<const DnsAnswer*>(fsm_msgData(task->msg));
    HttpSession* s = findByLocal(p, a->dwLocal);
    if (!s || s->conn.state != HTTPCONN_RESOLVE) return;
    HttpConn* c = &s->conn;
    c->dns = nullptr;
    if (a->found) {
        // SRV targets carry their own port.
        NetAddr_copyWithPortProto(&c->remote, &a->addr, NetAddr_getPort(&a->addr), NET_PROTO_TCP);
        setState(c, HTTPCONN_IDLE);
        connect(task, p, s);
        return;
    }
    if (a->stage == DNS_SRV) {
        c->dns = dnsresolver_A_recordLookupAsync(bareHost(c->url.host).c_str(), 2, c->port, c->https, addressDone,
                                                 GUINT_TO_POINTER(s->dwLocal));
        return;
    }
    fsm_log(logModule(), FSM_LOG_DEBUG, "%s:Could not find %s in DNS\n", "handle_hostbyname_reject", c->url.host);
    failSession(task, p, s, HTTP_ERR_DNS, "unable to perform dns lookup");
}

// ---- response --------------------------------------------------------------------

void onHead(void* user, const HttpMsg*) {
    auto* s = static_cast<HttpSession*>(user);
    std::lock_guard<std::recursive_mutex> guard(s->priv->lock);
    HttpBodyBuffer_free(&s->body);
}

void onData(void* user, const char* data, uint32_t length) {
    auto* s = static_cast<HttpSession*>(user);
    const HttpMsg* m = &s->conn.reader.msg;
    // The reader enforces the same cap, so the append cannot be refused.
    const size_t expected = m->contentLengthPresent && !m->chunked ? size_t(m->contentLength) : 0;
    {
        // Bodies change and user callbacks run under the client lock.
        std::lock_guard<std::recursive_mutex> guard(s->priv->lock);
        if (HttpBodyBuffer_append(&s->body, data, length, expected) < 0) return;
        if (m->status == 200 && s->progressCb)
            s->progressCb(s->userData, s->sessionId, int(s->body.length),
                          m->contentLengthPresent ? m->contentLength : 0);
    }
    // Pieces for a requester of its own. Requests of get() name HTTPFSM itself,
    // which drops pieces unread: those are not made at all.
    if (!s->task || s->requester.specId == kSelf.specId) return;
    for (uint32_t off = 0; off < length; off += HTTPFSM_PIECE) {
        uint32_t n = length - off < uint32_t(HTTPFSM_PIECE) ? length - off : uint32_t(HTTPFSM_PIECE);
        ++s->pieces;
        bool last = off + n >= length;
        if (last && s->flowControl && s->pieces > HTTPFSM_FLOW_WINDOW) {
            sendResp(s->task, s, HTTPRESP_DATA_PAUSED, data + off, int32_t(n), m->status);
            s->conn.pause = true;
            s->pieces -= HTTPFSM_FLOW_WINDOW;
        } else {
            sendResp(s->task, s, HTTPRESP_DATA, data + off, int32_t(n), m->status);
        }
    }
}

void onHeader(void* user, const char* line, uint32_t length) {
    auto* s = static_cast<HttpSession*>(user);
    static const char kProof[] = "X-Serverproof:";
    if (length < sizeof kProof - 1 || g_ascii_strncasecmp(line, kProof, sizeof kProof - 1) != 0) return;
    std::string text(line, length);
    size_t blank = text.find(' ');
    std::string value = text.substr(blank == std::string::npos ? sizeof kProof - 1 : blank + 1);
    gchar* trimmed = g_strstrip(g_strdup(value.c_str()));
    HttpClientSettings keys;
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        keys = g_instance ? g_instance->settings : g_settings;
    }
    const char* u = s->user.c_str();
    const char* pw = s->password.c_str();
    const char* d = s->domain.c_str();
    s->proofVerified = HTTP_checkProof(trimmed, keys.serverProofKey.c_str(), u, pw, nullptr) ||
                       HTTP_checkProof(trimmed, keys.serverProofKey.c_str(), u, pw, d) ||
                       HTTP_checkProof(trimmed, keys.serverProofKey2.c_str(), u, pw, d);
    g_free(trimmed);
}

// Writes the body to the session's file; false when the session failed.
bool passFileToListener(FsmTask* task, HttpPriv* p, HttpSession* s) {
    GFile* file = g_file_new_for_path(s->filePath);
    GError* err = nullptr;
    GFileOutputStream* out = g_file_replace(file, nullptr, FALSE, G_FILE_CREATE_REPLACE_DESTINATION, nullptr, &err);
    g_object_unref(file);
    if (!out) {
        fsm_log(logModule(), FSM_LOG_WARNING, "%s:g_file_replace failed: %s\n", "pass_file_to_listener", err->message);
        g_error_free(err);
        std::string text = std::string("unable to open '") + (s->filePath ? s->filePath : "file") + "'";
        failSession(task, p, s, HTTP_ERR_INTERNAL, text.c_str());
        return false;
    }
    gsize written = 0;
    bool ok = g_output_stream_write_all(G_OUTPUT_STREAM(out), s->body.data ? s->body.data : "", s->body.length,
                                        &written, nullptr, &err) &&
              written == s->body.length;
    if (err) {
        fsm_log(logModule(), FSM_LOG_WARNING, "%s:g_output_stream_write failed: %s\n", "pass_file_to_listener",
                err->message);
        g_clear_error(&err);
    }
    if (!g_output_stream_close(G_OUTPUT_STREAM(out), nullptr, &err)) {
        ok = false;
        g_clear_error(&err);
    }
    g_object_unref(out);
    if (!ok) {
        failSession(task, p, s, HTTP_ERR_INTERNAL, "unable to write to file");
        return false;
    }
    s->fileSavedCb(s->userData, s->sessionId, s->filePath);
    s->fileSavedCb = nullptr;
    return true;
}

// The final response is complete.
void responseDone(FsmTask* task, HttpPriv* p, HttpSession* s) {
    HttpConn* c = &s->conn;
    const HttpMsg* m = &c->reader.msg;
    if (p->requestTimerSession == s->sessionId) stopRequestTimer(task, p);
    setState(c, HTTPCONN_CONNECTED);
    if (g_ascii_strcasecmp(m->connection, "close") == 0) closeSocket(task, p, c);
    const int status = m->status;
    fsm_log(logModule(), FSM_LOG_DEBUG, "%s:response %d to session ID %d\n", "httpfsm_done_cb", status, s->sessionId);
    std::lock_guard<std::recursive_mutex> guard(p->lock);
    if (status >= 1 && status <= 299) {
        if (s->proofRequired && !s->proofVerified) {
            fsm_log(logModule(), FSM_LOG_WARNING,
                    "%s: Server cannot be verified with proper hash!! Response ignored!\n", "httpfsm_data_cb");
            sendResp(task, s, HTTPRESP_DONE, nullptr, 0, status);
            failSession(task, p, s, HTTP_ERR_INVALID_SERVER, "server is missing X-Serverproof or hash is bad");
            return;
        }
        if (s->fileSavedCb && !passFileToListener(task, p, s)) return;
        if (s->dataCb && s->userData)
            s->dataCb(s->userData, s->sessionId, m->contentType, s->body.data ? s->body.data : "", int(s->body.length));
        s->dataCb = nullptr;
        if (s->completionCb) s->completionCb(s->userData, s->sessionId, 200, "");
        s->completionCb = nullptr;
        if (s->resultCb) s->resultCb(s->userData, s->sessionId, 200, "");
        s->resultCb = nullptr;
        sendResp(task, s, HTTPRESP_DONE, nullptr, 0, status);
        return;
    }
    fsm_log(logModule(), FSM_LOG_DEBUG, "%s: did not get 200 from server (got %d)\n", "httpfsm_done_cb", status);
    std::string text = s->body.length ? std::string(s->body.data, s->body.length) : std::string(m->reason);
    if (status >= 400 && g_ascii_strncasecmp(text.c_str(), "INVALID_CLIENTID", 16) == 0) {
        text =
            "<Error>  <Title>Login Rejected</Title>  <Message>Account has been used from another device!</Message>"
            "</Error>";
    } else if (status >= 400 && g_ascii_strncasecmp(text.c_str(), "INVALID_AUTHENTICATION", 22) == 0) {
        text =
            "<Error>  <Title>Authentication Failure</Title>  <Message>Wrong username and/or password.\nCheck "
            "spelling and Caps lock.</Message></Error>";
    }
    sendResp(task, s, HTTPRESP_DONE, nullptr, 0, status);
    failSession(task, p, s, status, text.c_str());
}

void handleReaderResult(FsmTask* task, HttpPriv* p, HttpSession* s, HttpReadStatus r) {
    if (r == HttpReadStatus::Complete)
        responseDone(task, p, s);
    else if (r == HttpReadStatus::Failed) {
        setState(&s->conn, HTTPCONN_GET_FAILED);
        failSession(task, p, s, s->conn.reader.failCode, s->conn.reader.error);
    }
}

// ---- socket events ---------------------------------------------------------------

void doSocketEvent(FsmTask* task, HttpPriv* p) {
    const NETId id = *static_cast<const NETId*>(fsm_msgData(task->msg));
    HttpSession* s = findBySocketKey(p, id.dwLocal);
    // Every indication is answered, so that the socket reads on (or sees its end);
    // a session's reading answers once it has used the bytes (below).
    const bool reading =
        s && task->signal == NET_Read_Ind && (s->conn.state == HTTPCONN_GET_HDRS || s->conn.state == HTTPCONN_GET_BODY);
    if (task->signal == NET_Read_Ind && !reading) sockhandler_read_res(task, kSock, id.dwGlobal);
    if (!s) {
        // A pooled socket without a session: only its end matters.
        if (task->signal == NET_Excpt_Ind || task->signal == NET_Close_Cnf || task->signal == NET_Connect_Rej)
            socketGone(p, id.dwLocal);
        else if (task->signal == NET_Connect_Cnf)
            sockhandler_close_req(task, kSock, id.dwLocal);
        else if (task->signal != NET_Read_Ind && task->signal != NET_Recv_Ind)
            fsm_log(logModule(), FSM_LOG_DEBUG, "doHttprocess failed to find a session with local id = 0x%08lx\n",
                    (unsigned long)id.dwLocal);
        return;
    }
    HttpConn* c = &s->conn;
    switch (task->signal) {
    case NET_Connect_Cnf:
        if (c->state != HTTPCONN_CONNECTING) break;
        c->socketId = int32_t(id.dwGlobal);
        if (c->https) {
            const HttpTlsSettings& t = s->tls;
            sockhandler_ssl_req(task, kSock, id.dwGlobal, s->checkName, t.certName, t.keyPassword, t.keyFile,
                                t.certFile, t.cipherList[0] ? t.cipherList : kDefaultCiphers, checkedName(s).c_str());
            break;
        }
        connected(task, p, s);
        break;
    case NET_Ssl_Cnf:
        if (c->state == HTTPCONN_CONNECTING) connected(task, p, s);
        break;
    case NET_Ssl_Rej: {
        uint32_t reason = static_cast<const NET_SSL_REJ*>(fsm_msgData(task->msg))->reason;
        int code = reason == NET_SSL_REJ_PEER_NAME   ? HTTP_ERR_CERTIFICATE
                   : reason == NET_SSL_REJ_HANDSHAKE ? HTTP_ERR_SSL_HANDSHAKE
                                                     : HTTP_ERR_SSL_REJECTED;
        setState(c, HTTPCONN_IDLE);
        failSession(task, p, s, code, nullptr);
        break;
    }
    case NET_Connect_Rej:
        socketGone(p, id.dwLocal);
        c->socketKey = -1;
        setState(c, HTTPCONN_IDLE);
        failSession(task, p, s, HTTP_ERR_CONNECT, nullptr);
        break;
    case NET_Read_Ind: {
        if (!reading) break;
        const auto* m = static_cast<const NET_READ_IND*>(fsm_msgData(task->msg));
        auto in = p->inputs.find(id.dwLocal);
        HttpReadStatus r = HttpReadStatus::More;
        if (in != p->inputs.end() && m->length > 0) {
            const char* data = reinterpret_cast<const char*>(in->second) + m->offset;
            s->task = task;
            r = HttpReader_feed(&c->reader, data, m->length);
            s->task = nullptr;
        }
        if (r == HttpReadStatus::More && c->reader.phase == HttpReaderPhase::Body) setState(c, HTTPCONN_GET_BODY);
        // The socket reads on unless it is closing (its close frees it) or the
        // requester asked for a pause (the answer is owed until it resumes).
        const bool open = p->inputs.count(id.dwLocal) && !p->closing.count(id.dwLocal);
        if (open && r == HttpReadStatus::More && c->pause) {
            c->owedReadRes = true;
            c->owedGlobal = id.dwGlobal;
            setState(c, HTTPCONN_WAIT_READIND_BODY);
        } else if (open) {
            sockhandler_read_res(task, kSock, id.dwGlobal);
        }
        handleReaderResult(task, p, s, r);
        break;
    }
    case NET_Excpt_Ind: {
        const auto* m = static_cast<const NET_EXCPT_IND*>(fsm_msgData(task->msg));
        // Over TLS only the close_notify proves the end: a TCP close without it
        // may cut a body that runs to the close (by the network or by anyone).
        const bool orderly = m->code == NET_EXCPT_END_OF_STREAM && !m->noCloseNotify;
        socketGone(p, id.dwLocal);
        c->socketKey = -1;
        c->socketId = -1;
        if (c->state == HTTPCONN_GET_HDRS || c->state == HTTPCONN_GET_BODY || c->state == HTTPCONN_WAIT_READIND_BODY) {
            HttpReadStatus r = HttpReader_closed(&c->reader, orderly);
            handleReaderResult(task, p, s, r);
        } else if (c->state != HTTPCONN_CONNECTED) {
            failSession(task, p, s, HTTP_ERR_NETWORK, nullptr);
        }
        break;
    }
    case NET_Close_Cnf: socketGone(p, id.dwLocal); break;
    default: break;
    }
}

// ---- requests --------------------------------------------------------------------

HttpSession* allocSession(HttpPriv* p) {
    for (HttpSession& s : p->sessions)
        if (!s.inUse) return &s;
    return nullptr;
}

// The requester took its pieces: reading goes on (HTTP_resumeRead).
void resumeRead(FsmTask* task, HttpSession* s) {
    HttpConn* c = &s->conn;
    c->pause = false;
    if (!c->owedReadRes) return;
    c->owedReadRes = false;
    setState(c, HTTPCONN_GET_BODY);
    sockhandler_read_res(task, kSock, c->owedGlobal);
}

}  // namespace

void HTTPFSM_doRequest(FsmTask* task, HttpPriv* p, const char* proxyUrl) {
    traceCall(task, "doRequest()");
    takePosted(task->msg);
    auto* m = static_cast<HTTP_REQUEST*>(fsm_msgData(task->msg));
    m->url[HTTPREQ_URL_MAX] = '\0';
    char* tlsName = m->tlsServerName;
    m->tlsServerName = nullptr;
    HttpSession* s = findById(p, m->sessionId);
    if (m->type == HTTPREQ_CLOSE) {
        g_free(tlsName);
        if (s) releaseSession(task, p, s);
        return;
    }
    char* body = m->body;
    m->body = nullptr;
    if (m->type == HTTPREQ_RESUME || m->type == HTTPREQ_SEND_DATA) {
        g_free(tlsName);
        g_free(body);
        if (!s) {
            fsm_log(logModule(), FSM_LOG_DEBUG, " Requested %s on a session non existing.\n",
                    m->type == HTTPREQ_RESUME ? "RESUME" : "SEND_DATA");
        } else if (m->type == HTTPREQ_SEND_DATA) {
            fsm_log(logModule(), FSM_LOG_DEBUG, " SEND_DATA Session 0x%x:%d, %d, fin=%d.\n", unsigned(s->dwLocal),
                    s->sessionId, s->postBodyLength, int(m->final));
            sendPostData(task, p, s, m->contentType);
        } else {
            resumeRead(task, s);
        }
        return;
    }
    const bool post = m->type == HTTPREQ_POST || m->type == HTTPREQ_POST2;
    if (m->type != HTTPREQ_GET && m->type != HTTPREQ_GET_FLOW && !post) {
        g_free(tlsName);
        g_free(body);
        return;
    }
    // A new request on a session starts it afresh (its socket stays pooled when it can).
    if (s) releaseSession(task, p, s);
    s = allocSession(p);
    if (!s) {
        fsm_log(logModule(), FSM_LOG_WARNING, "%s: Could not allocate session!\n", "HTTPFSM_doRequest");
        g_free(tlsName);
        g_free(body);
        HttpSession tmp{};
        tmp.sessionId = m->sessionId;
        tmp.requester = task->sender;
        tmp.conn.https = task->signal == HTTPS_Request;
        sendResp(task, &tmp, HTTPRESP_FAILED, m->url, int32_t(strlen(m->url)), 500);
        std::lock_guard<std::recursive_mutex> guard(p->lock);
        if (m->resultCb) m->resultCb(m->userData, m->sessionId, 500, "too many requests");
        return;
    }
    s->inUse = true;
    s->priv = p;
    s->sessionId = m->sessionId ? m->sessionId : int32_t(HTTPFSM_NO_SESSION_ID);
    s->dwLocal = nextDwLocal();
    s->requester = task->sender;
    s->conn.https = task->signal == HTTPS_Request;
    s->conn.socketKey = -1;
    s->conn.socketId = -1;
    s->conn.state = HTTPCONN_IDLE;
    HttpUrl_init(&s->conn.url);
    s->tlsServerName = tlsName;
    s->tls = m->tls;
    // Each text ends inside its place, whatever the requester wrote.
    s->tls.certFile[sizeof s->tls.certFile - 1] = '\0';
    s->tls.cipherList[sizeof s->tls.cipherList - 1] = '\0';
    s->tls.keyPassword[sizeof s->tls.keyPassword - 1] = '\0';
    s->tls.keyFile[sizeof s->tls.keyFile - 1] = '\0';
    s->tls.certName[sizeof s->tls.certName - 1] = '\0';
    s->proofRequired = m->serverProofRequired != 0;
    s->checkName = m->checkName != 0;
    s->user.assign(m->user, strnlen(m->user, sizeof m->user));
    s->password.assign(m->password, strnlen(m->password, sizeof m->password));
    size_t domainLen = strnlen(m->authDomain, sizeof m->authDomain);
    if (domainLen >= 4) s->domain.assign(m->authDomain, domainLen);
    s->extraHeader.assign(m->extraHeader, strnlen(m->extraHeader, sizeof m->extraHeader));
    HttpBodyBuffer_init(&s->body, p->settings.maxBody);
    s->completionCb = m->completionCb;
    s->fileSavedCb = m->fileSavedCb;
    s->progressCb = m->progressCb;
    s->resultCb = m->resultCb;
    s->dataCb = m->dataCb;
    s->userData = m->userData;
    s->filePath = m->filePath[0] ? g_strndup(m->filePath, sizeof m->filePath) : nullptr;
    s->method = post ? HTTPREQ_POST : HTTPREQ_GET;
    s->flowControl = m->type == HTTPREQ_GET_FLOW;
    s->postExtra.assign(m->postExtra, strnlen(m->postExtra, sizeof m->postExtra));
    s->postBody = body;
    s->postBodyLength = body ? m->bodyLength : 0;
    requestUrl(task, p, s, m->url, proxyUrl);
}

namespace {

void doRequestResp(FsmTask* task, HttpPriv* p) {
    auto* m = static_cast<HTTP_REQUEST_RESP*>(fsm_msgData(task->msg));
    switch (m->type) {
    case HTTPRESP_FAILED:
    case HTTPRESP_FAILED2:
        fsm_log(logModule(), FSM_LOG_DEBUG, "Boo! The Request failed on sess: %lu, '%s'!\n",
                (unsigned long)m->sessionId, m->data ? m->data : "");
        break;
    case HTTPRESP_DONE: {
        fsm_log(logModule(), FSM_LOG_DEBUG, "HTTP_RESP DONE (%lu)\n", (unsigned long)m->sessionId);
        HttpSession* s = findById(p, m->sessionId);
        if (s) releaseSession(task, p, s);
        break;
    }
    case HTTPRESP_POST_READY: {
        // Its own POST: the body goes at once, as the final part.
        HttpSession* s = findById(p, m->sessionId);
        if (!s) break;
        MsgBuf* buf = fsm_getBuf(task, sizeof(HTTP_REQUEST));
        auto* req = static_cast<HTTP_REQUEST*>(fsm_msgData(buf));
        memset(req, 0, sizeof *req);
        req->type = HTTPREQ_SEND_DATA;
        req->sessionId = m->sessionId;
        req->final = 1;
        req->contentType = "application/octet-stream";
        fsm_sendQuickSelfMsg(task, s->conn.https ? HTTPS_Request : HTTP_Request, buf);
        break;
    }
    case HTTPRESP_DATA:
    case HTTPRESP_DATA_PAUSED: break;
    default: fsm_log(logModule(), FSM_LOG_DEBUG, "Unkown resp type: %d\n", m->type); break;
    }
    g_free(m->data);
    m->data = nullptr;
}

void doRequestTimeout(FsmTask* task, HttpPriv* p) {
    int32_t id = int32_t(*static_cast<const uint32_t*>(fsm_msgData(task->msg)));
    if (p->requestTimerSession != id) return;  // an old timer's late message
    p->requestTimer = 0;
    p->requestTimerSession = 0;
    HttpSession* s = findById(p, id);
    if (!s) return;
    fsm_log(logModule(), FSM_LOG_INFO,
            "%s: session_id %d has timed out.  We dont want to wait any longer for the response\n",
            "HTTPFSM_Idle_doHTTPRequestTimeout", id);
    failSession(task, p, s, HTTP_ERR_NETWORK, "no response from server");
}

void doSockTimeout(FsmTask* task, HttpPriv* p) {
    std::lock_guard<std::recursive_mutex> guard(p->lock);
    p->sockTimer = 0;
    for (auto it = p->pool.begin(); it != p->pool.end();) {
        PooledSocket& ps = it->second;
        if (ps.inUse) {
            ++it;
            continue;
        }
        ps.credit -= HTTPFSM_SOCK_TICK_SEC;
        if (ps.credit > 0) {
            static const char kKeepAlive[] = "\r\n";
            MsgBuf* msg = fsm_getBuf(task, uint32_t(sizeof(NET_SEND_REQ) + 2));
            memcpy(sockhandler_getSendData(msg), kKeepAlive, 2);
            if (!sockhandler_send_req(task, kSock, ps.socketId, msg, 2, 0, nullptr)) fsm_returnMsgBuf(task, msg);
            ++it;
        } else {
            p->closing.insert(ps.dwLocal);
            sockhandler_close_req(task, kSock, ps.dwLocal);
            it = p->pool.erase(it);
        }
    }
    if (!p->pool.empty()) p->sockTimer = fsm_startTimerSec(task, HTTPFSM_SOCK_TICK_SEC, HTTP_Sock_Timeout, 0);
}

void Idle(FsmTask* task);
void Common(FsmTask* task);
void Else(FsmTask* task) { Common(task); }
void Process(FsmTask* task) { Idle(task); }
void Connecting(FsmTask* task) { Idle(task); }

const FsmStateRow kStates[] = {
    {0, "Common", Common}, {1, "Else", Else}, {2, "Process", Process}, {3, "Connecting", Connecting}, {4, "Idle", Idle},
};
constexpr int kStateCount = int(sizeof kStates / sizeof kStates[0]);

void Common(FsmTask* task) {
    HttpPriv* p = privOf(task);
    fsm_setLogLevel(logModule(), fsm_logLevelFromTrace(task));
    switch (task->signal) {
    case NET_Close_Cnf:
    case NET_Excpt_Ind: doSocketEvent(task, p); break;
    case HTTP_Sock_Timeout: doSockTimeout(task, p); break;
    default: fsm_unexpectedMsg(task, task->msg); break;
    }
}

void Idle(FsmTask* task) {
    HttpPriv* p = privOf(task);
    fsm_setLogLevel(logModule(), fsm_logLevelFromTrace(task));
    switch (task->signal) {
    case NET_Connect_Cnf:
    case NET_Connect_Rej:
    case NET_Read_Ind:
    case NET_Recv_Ind:
    case NET_Ssl_Cnf:
    case NET_Ssl_Rej: doSocketEvent(task, p); break;
    case HTTP_Dns_Answer: doDnsAnswer(task, p); break;
    case HTTP_Request:
    case HTTPS_Request: HTTPFSM_doRequest(task, p, nullptr); break;
    case HTTP_Request_Resp:
    case HTTPS_Request_Resp: doRequestResp(task, p); break;
    case HTTP_Request_Timeout: doRequestTimeout(task, p); break;
    default: Common(task); break;
    }
}

void construct(FsmTask* task) {
    auto* p = new HttpPriv();
    p->state = Idle;
    for (HttpSession& s : p->sessions) {
        s.conn.socketKey = -1;
        s.conn.socketId = -1;
        s.conn.state = HTTPCONN_IDLE;
    }
    std::lock_guard<std::mutex> guard(g_instanceLock);
    p->settings = g_settings;
    task->privData = p;
    g_instance = p;
}

void destruct(FsmTask* task) {
    HttpPriv* p = privOf(task);
    if (!p) return;
    std::map<const MsgBuf*, PostedGet> unread;
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        g_instance = nullptr;
        unread.swap(g_posted);
    }
    for (auto& entry : unread) {
        const PostedGet& r = entry.second;
        g_free(r.tlsServerName);
        std::lock_guard<std::recursive_mutex> guard(p->lock);
        if (r.resultCb) r.resultCb(r.userData, r.sessionId, HTTP_ERR_INTERNAL, HTTP_errorText(HTTP_ERR_INTERNAL));
    }
    stopRequestTimer(task, p);
    if (p->sockTimer) fsm_stopTimer(task, p->sockTimer);
    p->sockTimer = 0;
    for (HttpSession& s : p->sessions) {
        if (!s.inUse) continue;
        // The socket handler ends its sockets itself; nothing is sent from here.
        s.conn.socketKey = -1;
        failSession(task, p, &s, HTTP_ERR_INTERNAL, "destructed");
    }
    for (auto& in : p->inputs) g_free(in.second);
    delete p;
    task->privData = nullptr;
}

const char* stateName(int index) { return fsm_stateTableName(kStates, kStateCount, index); }
int stateIndex(const char* name) { return fsm_stateTableIndex(kStates, kStateCount, name); }
int stateCurrent(const void* priv) { return fsm_stateTableCurrent(kStates, kStateCount, priv); }
void stateSet(void* priv, int index) { fsm_stateTableSet(kStates, kStateCount, priv, index); }

}  // namespace

const SPEC_DESC httpfsm_specDesc = {fsm_runStateJob, construct,    destruct, stateName,
                                    stateIndex,      stateCurrent, stateSet};

const char* HTTP_stateName(int state) {
    static const char* const kNames[] = {"UNDEF",     "RESOLVE",    "CONNECTING",        "CONNECTED",  "GET_HDRS",
                                         "GET_BODY",  "GET_FAILED", "POST_BODY",         "POST_CHUNK", "DISCONNECTING",
                                         "RECONNECT", "PRE_CLOSE",  "WAIT_READIND_BODY", "IDLE"};
    if (state < 0 || state >= int(sizeof kNames / sizeof kNames[0])) return "UNDEFINED";
    return kNames[state];
}

HttpClientSettings httpfsm_defaultSettings() {
    HttpClientSettings s;
    s.clientProofKey = "tolq-client-proof1";
    s.serverProofKey = "tolq-server-proof1";
    s.serverProofKey2 = "tolq-server-proof-second-key";
    s.maxBody = 16u * 1024u * 1024u;
    return s;
}

void httpfsm_setSettings(const HttpClientSettings& settings) {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    g_settings = settings;
}

HttpPriv* HTTPFSM_getData() {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    return g_instance;
}

bool setSpeciesTraceFlags(const char* species, uint16_t flags, uint16_t second) {
    GlobData* glob = sys_getGlobData();
    if (!glob || !species) return false;
    uint32_t id = fsm_getSpecieByName(species);
    SpecEntry* entry = id == FSM_NO_ID ? nullptr : sys_getSpecDesc(glob, id);
    if (!entry) return false;
    entry->traceFlags = flags;
    entry->tracedInd = second;
    return true;
}

int HTTP_newSessionId() {
    std::lock_guard<std::mutex> guard(g_counterLock);
    if (++g_sessionCounter == 0 || g_sessionCounter > 0x7fffffffu) g_sessionCounter = 1;
    return int(g_sessionCounter);
}

std::string httpfsm_authorizationLine(bool https, const char* user, const char* password) {
    if (!user || !*user) return std::string();
    std::string plain = user;
    // The password only travels inside TLS.
    if (https && password && *password) plain += std::string(":") + password;
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(plain.data()), plain.size());
    std::string line = std::string("Authorization: Basic ") + b64;
    g_free(b64);
    if (line.size() > HTTPREQ_HEADER_MAX - 1) line.resize(HTTPREQ_HEADER_MAX - 1);
    return line;
}

int get(const char* url, const char* user, const char* password, const char* authDomain, bool serverProofRequired,
        bool checkName, const char* tlsServerName, HttpFileSavedCb fileSaved, HttpProgressCb progress,
        HttpResultCb result, HttpDataCb data, void* userData, const char* filePath) {
    if (!url || !*url) return -1;
    // Held until the request is posted, so that a stop either answers it or
    // finds no instance here.
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (!g_instance) return -1;
    int id = HTTP_newSessionId();
    MsgBuf* buf = sys_getBufFor(kSelf, sizeof(HTTP_REQUEST));
    auto* m = static_cast<HTTP_REQUEST*>(fsm_msgData(buf));
    memset(m, 0, sizeof *m);
    m->type = HTTPREQ_GET;
    m->sessionId = id;
    g_strlcpy(m->url, url, HTTPREQ_URL_MAX);
    if (user) g_strlcpy(m->user, user, sizeof m->user);
    if (password) g_strlcpy(m->password, password, sizeof m->password);
    if (authDomain) g_strlcpy(m->authDomain, authDomain, sizeof m->authDomain);
    m->serverProofRequired = serverProofRequired;
    m->checkName = checkName;
    m->tlsServerName = tlsServerName ? g_strdup(tlsServerName) : nullptr;
    m->fileSavedCb = fileSaved;
    m->progressCb = progress;
    m->resultCb = result;
    m->dataCb = data;
    m->userData = userData;
    if (filePath) g_strlcpy(m->filePath, filePath, sizeof m->filePath);
    const bool https = strncmp(url, "https", 5) == 0;
    g_strlcpy(m->extraHeader, httpfsm_authorizationLine(https, user, password).c_str(), sizeof m->extraHeader);
    g_posted[buf] = PostedGet{id, result, userData, m->tlsServerName};
    if (!sys_sendFarMsg(https ? HTTPS_Request : HTTP_Request, kSelf.specId, kSelf.instance, kSelf.specId,
                        kSelf.instance, buf)) {
        g_posted.erase(buf);
        g_free(m->tlsServerName);
        sys_freeBuf(buf);
        return -1;
    }
    return id;
}

int http_getSimple(void* userData, const char* url, const char* user, const char* password, const char* authDomain,
                   bool serverProofRequired, bool checkName, const char* tlsServerName, HttpDataCb data,
                   HttpResultCb result) {
    return get(url, user, password, authDomain, serverProofRequired, checkName, tlsServerName, nullptr, nullptr, result,
               data, userData, nullptr);
}
