// Internals of HTTPFSM: connection states, sessions and the socket pool.
#pragma once

#include <map>
#include <string>
#include <mutex>
#include <set>

#include "httpclient/httpbodybuffer.h"
#include "httpclient/httpfsm.h"
#include "httpclient/httpresponse.h"
#include "httpclient/httpurl.h"
#include "netaddr.h"
#include "sockhandler/dnsresolver.h"

// Answer of a name look-up, posted by the look-up job to HTTPFSM itself.
constexpr uint32_t HTTP_Dns_Answer = 0xc0007;

enum HttpConnState : int {
    HTTPCONN_UNDEF = 0,
    HTTPCONN_RESOLVE,
    HTTPCONN_CONNECTING,
    HTTPCONN_CONNECTED,
    HTTPCONN_GET_HDRS,
    HTTPCONN_GET_BODY,
    HTTPCONN_GET_FAILED,
    HTTPCONN_POST_BODY,
    HTTPCONN_POST_CHUNK,
    HTTPCONN_DISCONNECTING,
    HTTPCONN_RECONNECT,
    HTTPCONN_PRE_CLOSE,
    HTTPCONN_WAIT_READIND_BODY,
    HTTPCONN_IDLE,
};
const char* HTTP_stateName(int state);

struct HttpConn {
    uint32_t dwLocal;
    int32_t socketId;   // -1: none
    int32_t socketKey;  // local id the socket's events carry; -1: none
    NetAddr remote;
    int state;
    HttpUrl url;
    int32_t port;
    std::string requestUrl;  // what the request asks for
    std::string proxyUrl;    // where it is asked ("" : at requestUrl's server)
    bool https;
    DnsJob* dns;
    bool srvTried;
    bool pause;        // flow control: reading stops after this read
    bool owedReadRes;  // a NET_Read_Res held back while paused
    uint32_t owedGlobal;
    HttpResponseReader reader;
};

struct HttpSession {
    int32_t sessionId;
    uint32_t dwLocal;
    bool inUse;
    HttpConn conn;
    FsmAddr requester;
    bool proofVerified;
    bool proofRequired;
    bool checkName;
    char* tlsServerName;
    HttpTlsSettings tls;
    std::string user, password, domain;
    std::string extraHeader;
    int method;  // HTTPREQ_GET or HTTPREQ_POST
    bool flowControl;
    int pieces;  // outstanding data pieces (flow control)
    std::string postExtra;
    char* postBody;
    int32_t postBodyLength;
    HttpBodyBuffer body;
    HttpResultCb completionCb;
    HttpFileSavedCb fileSavedCb;
    HttpProgressCb progressCb;
    HttpResultCb resultCb;
    HttpDataCb dataCb;
    void* userData;
    char* filePath;
    FsmTask* task;  // set while a message of the session is handled
    struct HttpPriv* priv;
};

struct PooledSocket {
    uint32_t socketId;
    uint32_t dwLocal;
    NetAddr remote;
    int useCount;
    int credit;
    bool inUse;
    bool https;                // a TLS socket only serves HTTPS requests, and the reverse
    std::string verifiedName;  // the TLS peer name checked at the handshake ("" none)
    std::string tlsIdentity;   // trust file, certificate and key of the handshake
};

// Trace flag of the species that logs the calls of requests.
constexpr uint16_t HTTPFSM_TRACE_CALLS = 0x2;

struct HttpPriv {
    FsmStateJob state;
    HttpSession sessions[HTTPFSM_MAX_SESSIONS];
    uint32_t requestTimer;
    int32_t requestTimerSession;
    std::recursive_mutex lock;              // callbacks, bodies, pool
    std::map<uint32_t, PooledSocket> pool;  // by local id
    std::map<uint32_t, uint8_t*> inputs;    // read buffer of each live socket, by local id
    std::set<uint32_t> closing;             // sockets asked to close, by local id
    uint32_t sockTimer;
    HttpClientSettings settings;
};

// HTTP_Request / HTTPS_Request on the loop thread. With a proxy URL the
// connection goes to the proxy and the request names its own URL's path and
// host there; the species' own signals carry none.
void HTTPFSM_doRequest(FsmTask* task, HttpPriv* p, const char* proxyUrl);
