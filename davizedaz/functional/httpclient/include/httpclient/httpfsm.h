// The HTTP client species HTTPFSM (module 12) and its request API: GET
// requests from any thread over pooled connections, results by callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fsm/fsm.h"

enum HttpSignal : uint32_t {
    HTTP_Request = 0xc0000,
    HTTPS_Request = 0xc0001,
    HTTP_Request_Resp = 0xc0002,
    HTTPS_Request_Resp = 0xc0003,
    HTTP_Data = 0xc0004,
    HTTP_Sock_Timeout = 0xc0005,
    HTTP_Request_Timeout = 0xc0006,
};

constexpr uint32_t SPEC_HTTPFSM_ID = FSM_ID(FSMMOD_HTTPCLIENT, 0);
extern const SPEC_DESC httpfsm_specDesc;

enum : int {
    HTTPFSM_MAX_SESSIONS = 20,
    HTTPFSM_PIECE = 1500,  // bytes per HTTP_Request_Resp data piece
    HTTPFSM_REQUEST_TIMEOUT_SEC = 30,
    HTTPFSM_SOCK_TICK_SEC = 15,  // idle-socket aging: tick, and credit lost per tick
    HTTPFSM_IDLE_CREDIT = 100,   // credit of a pooled socket on each use
    HTTPFSM_FLOW_WINDOW = 10,    // pieces a flow-controlled requester may owe
};

// Session id of a request that carried none.
constexpr uint32_t HTTPFSM_NO_SESSION_ID = 0xdeafbeef;

// Types of HTTP_Request and of HTTP_Request_Resp.
enum HttpRequestType : int32_t {
    HTTPREQ_CLOSE = 0,
    HTTPREQ_GET = 1,
    HTTPREQ_POST = 3,
    HTTPREQ_POST2 = 4,
    HTTPREQ_GET_FLOW = 5,   // GET whose pieces the requester acknowledges
    HTTPREQ_RESUME = 6,     // read on after HTTPRESP_DATA_PAUSED
    HTTPREQ_SEND_DATA = 7,  // write the POST head and body
};
enum HttpRespType : int32_t {
    HTTPRESP_FAILED = 0,
    HTTPRESP_FAILED2 = 1,
    HTTPRESP_DONE = 2,
    HTTPRESP_POST_READY = 3,
    HTTPRESP_DATA = 5,
    HTTPRESP_DATA_PAUSED = 6,  // reading stops until HTTPREQ_RESUME
};

typedef void (*HttpResultCb)(void* user, int sessionId, int code, const char* text);
typedef void (*HttpDataCb)(void* user, int sessionId, const char* contentType, const char* data, int length);
typedef void (*HttpProgressCb)(void* user, int sessionId, int received, int total);
typedef void (*HttpFileSavedCb)(void* user, int sessionId, const char* path);

// Settings of the client; the proof keys are never logged. Their default
// values are this client's own: servers that check or send proofs share them.
struct HttpClientSettings {
    std::string clientProofKey;   // 18 characters
    std::string serverProofKey;   // 18 characters
    std::string serverProofKey2;  // 28 characters
    size_t maxBody;               // bytes of one response body
};
HttpClientSettings httpfsm_defaultSettings();
// Read by sessions started afterwards.
void httpfsm_setSettings(const HttpClientSettings& settings);

struct HTTP_REQUEST_RESP {
    int32_t type;  // HttpRespType
    uint8_t remote[64];
    uint16_t status;
    int32_t length;
    int32_t sessionId;
    char* data;  // heap copy, the receiver frees it (g_free)
};

#define HTTPREQ_URL_MAX 2048
#define HTTPREQ_NAME_MAX 512
#define HTTPREQ_HEADER_MAX 513
#define HTTPREQ_PATH_MAX 1024
#define HTTPREQ_POST_EXTRA_MAX 2049

// The TLS texts of a request, each at its fixed place; they go to the socket
// handler's TLS request. Empty texts leave their part out. The key password is
// never logged.
struct HttpTlsSettings {
    char certFile[101];    // the certificate this client presents (with keyFile)
    char cipherList[65];   // "ALL:@STRENGTH" when empty
    char keyPassword[17];  // of an encrypted keyFile
    char keyFile[101];     // the private key of certFile
    char certName[101];    // trust file the server's chain is checked against (else the system's)
};

struct HTTP_REQUEST {
    int32_t type;  // HttpRequestType
    int32_t sessionId;
    HttpTlsSettings tls;  // empty from get()
    char user[HTTPREQ_NAME_MAX];
    char password[HTTPREQ_NAME_MAX];
    uint8_t serverProofRequired;
    uint8_t checkName;
    char* tlsServerName;  // heap (g_strdup), ownership passes
    char extraHeader[HTTPREQ_HEADER_MAX];
    char authDomain[HTTPREQ_NAME_MAX];
    HttpResultCb completionCb;
    HttpFileSavedCb fileSavedCb;
    HttpProgressCb progressCb;
    HttpResultCb resultCb;
    HttpDataCb dataCb;
    char filePath[HTTPREQ_PATH_MAX];
    void* userData;
    char url[HTTPREQ_URL_MAX + 1];
    char postExtra[HTTPREQ_POST_EXTRA_MAX];  // more header lines of a POST
    const char* contentType;                 // type 7: static text of the body's type
    uint8_t final;                           // type 7
    int32_t bodyLength;                      // types 3 and 4
    char* body;                              // types 3 and 4: heap (g_malloc), ownership passes
};

// Any thread. The session id, or -1.
int get(const char* url, const char* user, const char* password, const char* authDomain, bool serverProofRequired,
        bool checkName, const char* tlsServerName, HttpFileSavedCb fileSaved, HttpProgressCb progress,
        HttpResultCb result, HttpDataCb data, void* userData, const char* filePath);
int http_getSimple(void* userData, const char* url, const char* user, const char* password, const char* authDomain,
                   bool serverProofRequired, bool checkName, const char* tlsServerName, HttpDataCb data,
                   HttpResultCb result);
int HTTP_newSessionId();
// The client data of the running HTTPFSM instance, or null (opaque to callers).
struct HttpPriv;
HttpPriv* HTTPFSM_getData();
// Sets the two trace values of a species by name (loop thread); false for an
// unknown name, which changes nothing.
bool setSpeciesTraceFlags(const char* species, uint16_t flags, uint16_t second);
// The Authorization line get() adds (empty when none); the password only goes
// over HTTPS.
std::string httpfsm_authorizationLine(bool https, const char* user, const char* password);
