// hqfsm's instance data and the pure steps of configuration and registration:
// the SIP configuration record, proxy discovery into the pool, the local
// identity's escaping and the texts the application is shown.
#pragma once

#include <cstdint>
#include <string>

#include "hqfsm/hqfsm.h"
#include "netaddr.h"
#include "netaddrtab.h"
#include "sip/sipconfig.h"
#include "sip/sipevnotify.h"
#include "sip/sipshared.h"
#include "sip/siputil.h"

#define HQ_CALLS 10
#define HQ_TEXT 256
#define HQ_CRED_TEXT 512

struct HqProxyEntry {
    NetAddr address;  // type NET_ADDR_TYPE_UNDEFINED when empty
    int32_t state;    // HqProxyState
    uint8_t secure;
};

// A call's ICE session: entry i always drives ice_fsm instance i.
struct HqIceSession {
    uint8_t inUse;
    int32_t userID;    // -1 when free or not yet known
    int32_t stackID;   // -1 when free or not yet known
    int32_t species;   // ice_fsm's id
    int32_t instance;  // the entry's index, -1 when free
};

struct DnsJob;
struct SessionMap;

struct HqfsmData {
    FsmStateJob state;
    LogModule* log;
    uint32_t notifyTimer;
    uint32_t furTimer;
    HqProxyEntry pool[HQFSM_PROXY_POOL];
    int32_t proxyCount;
    int32_t registrationProxies;
    SessionMap* calls;  // the call table: one HqSession per call
    HqIceSession ice[HQ_CALLS];
    char* registeredUri;
    char subscriptionEvent[HQ_TEXT];
    char* localUri;
    char* contactId;
    int32_t provisioningValue;
    int32_t provisioningRequest;
    uint8_t notifyArmed;
    char turnUser[HQ_CRED_TEXT];
    char turnPassword[HQ_CRED_TEXT];
    int32_t mediaPorts[2];
    char turnServer[HQ_TEXT];
    char sipUser[HQ_CRED_TEXT];
    char sipPassword[HQ_CRED_TEXT];
    FsmAddr stackAddr;
    FsmAddr dnsAddr;
    char account[HQ_TEXT];
    char provisioningDomain[HQ_TEXT];
    uint32_t userData;
    uint8_t iceEnabled;
    int32_t ipVersion;
    int32_t turnRelayMode;
    uint8_t iceOption;
    uint8_t verifyCertificate;
    char* tlsServerName;
    HqfsmCallbacks callbacks;
    uint8_t registered;
    // A DNS proxy discovery running off the loop thread (null when none),
    // the configuration that waits for it, and the number that tells its
    // answer from a superseded one.
    DnsJob* discovery;
    SipStackConfig* pendingConfig;
    HqfsmConfig* pendingRequest;
    uint32_t discoveryGeneration;
};

// SIP_Log_Cmd as hqfsm fills it.
struct HqLogCmd {
    uint8_t on;
    int32_t level;
    int32_t zero;
};

enum HqRelayMode : int32_t { HQ_RELAY_OFF = 1, HQ_RELAY_FORCE = 2, HQ_RELAY_SECURE = 3, HQ_RELAY_AUTO = 4 };

// Default transport code of the profile from the configuration's text.
int32_t hq_transportCode(const char* text);

// Fills the SIP configuration from the request (proxies excepted). mac: 6
// bytes, or null when no adapter has one.
void hq_fillStackConfig(const HqfsmConfig* req, const uint8_t* mac, const char* tlsServerName, SipStackConfig* out);
// MAC of the first adapter that has a physical address; false when none.
bool hq_firstMac(uint8_t mac[6]);

// Proxy discovery without the network: a literal address (one or two
// entries by transport), an address list or an address file. False when S
// is none of them (a name for the DNS).
bool hq_discoverLocal(const char* server, int32_t transport, DnsAddrTab* out);
// The DNS part of the discovery (blocking: run it off the loop thread).
void hq_discoverDns(const char* server, int32_t transport, int ipVersion, DnsAddrTab* out);
// Takes at most 12 found entries into the configuration's proxy list and
// the pool (ports defaulted for DNS answers); returns how many were taken
// and writes the "Found %d SIP proxys" text.
int hq_takeProxies(HqfsmData* d, const DnsAddrTab* found, int32_t transport, SipStackConfig* cfg, std::string* logText);

// The local identity of HQFSM_Save_Ind_Data: "sip:" skipped, the user part
// percent-escaped. False for an empty text.
bool hq_escapeLocalUri(const char* text, std::string* out);

// The ICE summary given to callback 44.
std::string hq_iceSummary(const HqfsmData* d, const HqfsmConfig* req);

// "<Error>  <Title>%s</Title>  <Message>%s</Message></Error>"
std::string hq_errorDocument(const char* title, const char* message);

// Empties the matching pool entry; true when it was in the pool.
bool hq_removeProxy(HqfsmData* d, const NetAddr* registrar);
void hq_resetData(HqfsmData* d);

// ---- the event records of SipStack that hqfsm sends and reads ------------------

// SIP_Subscribe_Req.
struct HqSubscribeReq {
    SipCallRef ref;
    char event[256];
    uint8_t flag;
    SipEvUrls urls;
    uint8_t flag2;
    int32_t expires;
    int32_t delay;
    SipBody body;
};

// SIP_Subscribe_Cnf.
struct HqSubscribeCnf {
    int32_t bodyLength;
    char body[10000];
    int32_t userID, stackID;
    int32_t cookie;
    NetAddr local, remote;
    uint8_t bSecure;
    char toUri[256];
};

// SIP_Subscribe_Rej. status: a SIP status, or a failure kind below 100
// (12: the server's certificate was refused).
struct HqSubscribeRej {
    int32_t status;
    char reason[256];
    int32_t userID, stackID;
    int32_t cookie;
    char toUri[256];
};

// SIP_Event_Ind. extra: a heap text the receiver frees (none from SipStack).
struct HqEventInd {
    int32_t bodyLength;
    char body[10000];
    char event[256];
    char subscriptionState[100];
    int32_t userID, stackID;
    int32_t cookie;
    char callInfo[512];
    char boundary[100];
    char* extra;
};

// SIP_Un_Subscribe_Req.
struct HqUnSubscribeReq {
    char event[256];
    SipEvUrls urls;
};

// SIP_Publish_Req, SIP_Publish_Cnf, SIP_Publish_Rej.
struct HqPublishReq {
    int32_t cookie;
    char event[256];
    SipBody body;
    SipEvUrls urls;
    int32_t expires;
};
struct HqPublishCnf {
    int32_t cookie;
};
struct HqPublishRej {
    int32_t cookie;
    char empty[256];
    char reason[256];
    int32_t status;
};

// SIP_Subscribe_Ind: a SUBSCRIBE arrived.
struct HqSubscribeInd {
    char body[20000];
    char event[256];
    char fromUri[256];
    char requestUri[256];
    char callId[100];
};

// SIP_Event_Cap_Ind.
struct HqEventCapInd {
    char uri[256];
    int32_t stackID;
    uint8_t flag;
    char events[256];  // names, each ended by NUL
    int32_t count;
};

#define HQ_FAILURE_CERTIFICATE 12

// The provisioning URL: the server text followed by the profile text, whose
// "?" become "&" when the server text has one already. Empty when either is.
std::string hq_provisioningUrl(const char* server, const char* profile);
// HTTP failure codes as the application is told them.
int hq_mapHttpCode(int code);
// The sign-out test of a received NOTIFY: a "registration" document naming
// contactId with state "terminated". The document is read without network,
// DTD loading or entity substitution.
bool hq_isSignOut(const char* event, const char* body, int32_t length, const char* contactId);

// ---- calls ----------------------------------------------------------------------------------
SessionMap* hq_newCallTable();
void hq_freeCallTable(SessionMap* map);
// The application's call requests (Common) and the stack's call indications
// (Ready); false when the signal is not one of them.
bool hq_callRequest(FsmTask* task, HqfsmData* d);
bool hq_callIndication(FsmTask* task, HqfsmData* d);
// The local identity as a URI for From, To and originator: it is kept
// without its scheme, which the stack's URL reader needs, or the user is lost.
std::string hq_localIdentity(const HqfsmData* d);
// ---- ICE sessions of calls ------------------------------------------------------------------
// A free entry whose ice_fsm instance nobody else holds (the instance is
// claimed for hqfsm); null when none is free.
HqIceSession* hq_takeIceSession(HqfsmData* d);
// The entry in use with that userID or stackID; negative numbers match none.
HqIceSession* hq_iceByUser(HqfsmData* d, int32_t userID);
HqIceSession* hq_iceByStack(HqfsmData* d, int32_t stackID);
// The ICE session of the userID, else of the stackID: ICE_Stop and ICE_Free,
// and the entry is cleared.
void hq_freeIceSessionIfItExists(FsmTask* task, HqfsmData* d, int32_t userID, int32_t stackID);
// Every session in use, as at a reset.
void hq_freeAllIceSessions(FsmTask* task, HqfsmData* d);
// Gives up the claims without messages (the runtime is going away).
void hq_releaseIceSessions(HqfsmData* d);
// ICE_Allocate_Req; false (and the entry cleared) when ice_fsm does not run.
bool hq_iceAllocate(FsmTask* task, HqfsmData* d, HqIceSession* s);
void hq_iceSetLocalSdp(FsmTask* task, const HqIceSession* s, int32_t userID, const std::string& sdp, bool offer);
void hq_sendSetRemoteSdp(FsmTask* task, const HqIceSession* s, const std::string& sdp);
void hq_iceStart(FsmTask* task, const HqfsmData* d, const HqIceSession* s);
// ICE_Update_Req (with the restart flag), ICE_Update_Res, ICE_Update_Cnf or ICE_Update_Ind.
void hq_iceUpdate(FsmTask* task, const HqIceSession* s, uint32_t signal, int32_t userID, const std::string& sdp,
                  uint8_t restart);

// The dialled target made a SIP URI: kept when it is a sip: IP address or
// has a domain, else completed with domain (or fallback when domain has at
// most 3 characters); empty when nothing diallable results.
std::string hq_createValidSipUri(const std::string& target, const char* domain, const std::string& fallback);
// The SDP offers RTCP feedback "pli" for every payload type ("a=rtcp-fb:* pli").
bool hq_offersRtcpPli(const char* sdp, size_t length);
