// hqfsm: the top of the SIP side. An application drives it with the HQFSM_
// signals (posted from any thread with sys_sendFarMsg) and hears every
// result through the callback table it hands over first; the callbacks run
// on the state-machine thread and must not block.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "icefsm/icefsm.h"
#include "sip/siputil.h"

constexpr uint32_t SPEC_hqfsm_ID = FSM_ID(FSMMOD_HQFSM, 0);

enum HqfsmSignal : uint32_t {
    HQFSM_ConfigTimer = FSM_ID(FSMMOD_HQFSM, 0),
    HQFSM_Notify_Timeout = FSM_ID(FSMMOD_HQFSM, 1),
    HQFSM_Set_ToIdle = FSM_ID(FSMMOD_HQFSM, 2),
    HQFSM_Initialize = FSM_ID(FSMMOD_HQFSM, 3),
    HQFSM_Send_HostByName_Req = FSM_ID(FSMMOD_HQFSM, 4),
    HQFSM_Save_Ind_Data = FSM_ID(FSMMOD_HQFSM, 5),
    HQFSM_Save_Callagent_Instance = FSM_ID(FSMMOD_HQFSM, 6),
    HQFSM_Enable_Log = FSM_ID(FSMMOD_HQFSM, 7),
    HQFSM_Config_Req = FSM_ID(FSMMOD_HQFSM, 8),
    HQFSM_Register_Req = FSM_ID(FSMMOD_HQFSM, 9),
    HQFSM_Invite_Req = FSM_ID(FSMMOD_HQFSM, 10),
    HQFSM_Alert_Req = FSM_ID(FSMMOD_HQFSM, 11),
    HQFSM_Invite_Res = FSM_ID(FSMMOD_HQFSM, 12),
    HQFSM_Invite_Dny = FSM_ID(FSMMOD_HQFSM, 13),
    HQFSM_Bye_Req = FSM_ID(FSMMOD_HQFSM, 14),
    HQFSM_Update_Req = FSM_ID(FSMMOD_HQFSM, 15),
    HQFSM_Update_Cnf_Ack = FSM_ID(FSMMOD_HQFSM, 16),
    HQFSM_Update_Dny = FSM_ID(FSMMOD_HQFSM, 17),
    HQFSM_Update_Res = FSM_ID(FSMMOD_HQFSM, 18),
    HQFSM_Info_Req = FSM_ID(FSMMOD_HQFSM, 19),
    HQFSM_Oosessioninfo_Req = FSM_ID(FSMMOD_HQFSM, 20),
    HQFSM_Publish_Req = FSM_ID(FSMMOD_HQFSM, 21),
    HQFSM_Subscribe_Presence_Req = FSM_ID(FSMMOD_HQFSM, 22),
    HQFSM_Fake_Disc_Ind = FSM_ID(FSMMOD_HQFSM, 23),
    HQFSM_Message_Req = FSM_ID(FSMMOD_HQFSM, 24),
    HQFSM_Provisioning_Subscribe_Req = FSM_ID(FSMMOD_HQFSM, 25),
    HQFSM_Trace_Level = FSM_ID(FSMMOD_HQFSM, 26),
    HQFSM_Refer_Req = FSM_ID(FSMMOD_HQFSM, 27),
    HQFSM_Refernotify_Req = FSM_ID(FSMMOD_HQFSM, 28),
    HQFSM_Refer_Dny = FSM_ID(FSMMOD_HQFSM, 29),
    HQFSM_Refer_Res = FSM_ID(FSMMOD_HQFSM, 30),
    HQFSM_Fur_Pacing_Timeout = FSM_ID(FSMMOD_HQFSM, 31),
    HQFSM_Audit_Ind = FSM_ID(FSMMOD_HQFSM, 32),
    HQFSM_Try_Send_Subscribe_With_Event = FSM_ID(FSMMOD_HQFSM, 33),
};
#define HQFSM_SIGNAL_COUNT 34u
// "HQFSM_Set_ToIdle" for a signal of the module, null for any other id.
const char* hqfsm_signalName(uint32_t signal);

// ---- callbacks ---------------------------------------------------------------

struct SipUaRegisterInd;
struct HqSession;

// The conclusion that ICE_Completed_Ind carries: a record per media line and
// the number of concluded lines, above 0 when ICE wants a new offer.
struct IceConclusion {
    IcefsmConclusionRecord lines[ICELIB_MAX_NO_OF_MEDIALINES];
    int32_t concludedLines;
};

// Every callback's first argument is the user data (the call-agent handle).
struct HqfsmCallbacks {
    void (*configcnf_cb)(uint32_t user);                                        // 0
    void (*configrej_cb)(uint32_t user);                                        // 1
    void (*unused2)(uint32_t user);                                             // 2
    void (*regstatus_cb)(uint32_t user, int ok, const char* text);              // 3
    void (*interface_cb)(uint32_t user, const char* address);                   // 4
    void (*serverstatus_cb)(uint32_t user, const char* server, int answering);  // 5
    void (*callconnected_cb)(uint32_t user, int userID, int focus, int floorQuery, const char* conferenceUri,
                             const char* sdp);  // 6
    void (*incomingcall_cb)(uint32_t user, int stackID, int focus, int floorQuery, const HqSession* session,
                            const char* remote, int offerLength, const char* offer);  // 7
    void (*inviteack_cb)(uint32_t user, int userID, int length, const char* body, int lateOffer,
                         int floorQuery);                                                              // 8
    void (*updatecnf_cb)(uint32_t user, int userID, int length, const char* sdp, int floorQuery);      // 9
    void (*updaterej_cb)(uint32_t user, int userID);                                                   // 10
    void (*updateind_cb)(uint32_t user, int userID, int length, const char* sdp, int floorQuery);      // 11
    void (*updateresack_cb)(uint32_t user, int userID, int length, const char* body, int floorQuery);  // 12
    void (*byecnf_cb)(uint32_t user, int userID);                                                      // 13
    void (*callended_cb)(uint32_t user, int userID, int status, const char* text);                     // 14
    void (*callfailed_cb)(uint32_t user, int userID, int status, const char* text);                    // 15
    void (*eventind_cb)(uint32_t user, int requestNumber, const char* event, const char* provisioningEvent,
                        const char* subscriptionState, int length, const char* body, const char* extra);   // 16
    void (*furind_cb)(uint32_t user, int userID);                                                          // 17
    void (*unsubscribecnf_cb)(uint32_t user);                                                              // 18
    void (*publishcnf_cb)(uint32_t user, int requestNumber, const char* registeredUri);                    // 19
    void (*publishrej_cb)(uint32_t user, int requestNumber, const char* registeredUri, const char* text);  // 20
    void (*subscribecnf_cb)(uint32_t user, int provisioning, int requestNumber, const char* text, const char* transport,
                            int flag, const char* local, const char* remote);  // 21
    void (*notifytimeout_cb)(uint32_t user);                                   // 22
    void (*subscriberej_cb)(uint32_t user, int provisioning, int requestNumber, int status, const char* text,
                            const char* reason, const char* account, const char* domain,
                            int provisioningValue);                                               // 23
    void (*oosessioninfocnf_cb)(uint32_t user, int requestNumber, int length, const char* body);  // 24
    void (*oosessioninforej_cb)(uint32_t user, int requestNumber);                                // 25
    void (*exception_cb)(uint32_t user);                                                          // 26
    void (*updatereqind_cb)(uint32_t user, int userID);                                           // 27
    void (*provind_cb)(uint32_t user, int userID);                                                // 28
    void (*messagecnf_cb)(uint32_t user, int requestValue);                                       // 29
    void (*messagerej_cb)(uint32_t user, int requestValue, const char* text);                     // 30
    void (*messageind_cb)(uint32_t user, const char* a, const char* b, const char* c);            // 31
    void (*referind_cb)(uint32_t user, const char* referTo, int userID);                          // 32
    void (*refercnf_cb)(uint32_t user, int userID);                                               // 33
    void (*unused34)(uint32_t user);                                                              // 34
    void (*resetcnf_cb)(uint32_t user);                                                           // 35
    void (*unused36)(uint32_t user);                                                              // 36
    void (*callagent_cb)(uint32_t user);                                                          // 37
    void (*dnsresult_cb)(uint32_t user, const char* server, int count);                           // 38
    void (*unused39)(uint32_t user);                                                              // 39
    void (*notifyrefer_cb)(uint32_t user, int userID, int status);                                // 40
    // extra16: the 16 bytes of ICE_Completed_Ind that follow the conclusion.
    void (*icecompleted_cb)(uint32_t user, int userID, const IceConclusion* conclusion,
                            const uint8_t* extra16);                                                  // 41
    void (*subscribeind_cb)(uint32_t user, const char* a, const char* b);                             // 42
    void (*registerind_cb)(uint32_t user, int transId, const SipUaRegisterInd* record, int expires);  // 43
    void (*icelog_cb)(uint32_t user, const char* text);                                               // 44
};
static_assert(sizeof(HqfsmCallbacks) == 45 * sizeof(void (*)()), "45 callback slots");

// ---- payloads ----------------------------------------------------------------

// HQFSM_Config_Req.
struct HqfsmConfig {
    char server[256];
    int32_t sipPort;
    char user[512];
    char domain[256];
    int32_t sysauth;
    char password[512];
    int32_t keepAlive;
    char transport[12];
    int32_t verifyCertificate;
    char tlsServerName[255];
    uint8_t reservedFlag;
    char turnServer[255];
    char turnUser[512];
    char turnPassword[512];
    int32_t ipVersionCode;  // 6, 46, anything else IPv4
    uint8_t outbound;
    uint8_t ice;
    char turnRelayMode[10];
    int32_t mediaPortFirst;
    int32_t mediaPortLast;
    int32_t iceOption;
};

// HQFSM_Register_Req.
struct HqfsmRegisterReq {
    char user[255];
    char domain[255];
};

// HQFSM_Send_HostByName_Req.
struct HqfsmHostByNameReq {
    char server[100];
    char transport[12];  // "auto", "tls" or other
};

// HQFSM_Save_Callagent_Instance.
struct HqfsmCallagent {
    uint32_t handle;
};

// HQFSM_Trace_Level.
struct HqfsmTraceLevel {
    int32_t level;
};

// HQFSM_Oosessioninfo_Req: a phone-book request.
struct HqfsmOosessioninfoReq {
    char target[255];
    char document[10000];
    int32_t requestNumber;
};

// HQFSM_Publish_Req.
struct HqfsmPublishReq {
    char contentType[255];
    char event[255];
    char document[10000];
    int32_t requestNumber;
};

// HQFSM_Subscribe_Presence_Req. expires 0 and subscribe 0: unsubscribe.
struct HqfsmSubscribePresenceReq {
    char event[255];
    char presentity[255];
    int32_t requestNumber;
    int32_t expires;
    int32_t subscribe;
};

// HQFSM_Message_Req.
struct HqfsmMessageReq {
    char target[255];
    char text[10000];
    char contentType[257];
    int32_t requestNumber;
};

// HQFSM_Provisioning_Subscribe_Req. server: a heap text (g_strdup) that
// hqfsm takes over and frees; null is refused.
struct HqfsmProvisioningReq {
    char profile[255];
    char target[255];
    char account[255];
    char domain[255];
    char* server;
    int32_t requestNumber;
    int32_t provisioningValue;
    int32_t delay;
    char contactId[256];
};

// ---- calls -------------------------------------------------------------------

// HQFSM_Invite_Req.
struct HqfsmInviteReq {
    char offer[10000];
    int32_t userID;
    char target[255];
    uint8_t secure;
    char defaultDomain[255];
    char displayName[256];
    int32_t referringUserID;  // negative when none
};
// HQFSM_Alert_Req.
struct HqfsmAlertReq {
    int32_t userID;
    int32_t stackID;
};
// HQFSM_Invite_Res.
struct HqfsmInviteRes {
    int32_t userID;
    int32_t secure;  // non-zero: yes
    char answer[20000];
};
// HQFSM_Invite_Dny and HQFSM_Bye_Req.
struct HqfsmCallEndReq {
    int32_t userID;
    int32_t unused;
    int32_t status;
    char reason[255];
};
// HQFSM_Update_Req and HQFSM_Update_Res (the SDP may be empty in a request).
struct HqfsmUpdateReq {
    int32_t userID;
    char sdp[20000];
};
// HQFSM_Update_Cnf_Ack, HQFSM_Update_Dny and HQFSM_Info_Req.
struct HqfsmCallRef {
    int32_t userID;
};
// HQFSM_Refer_Req: a blind transfer of the call.
struct HqfsmReferReq {
    int32_t userID;
    char referTo[256];
};
// HQFSM_Refernotify_Req: progress of the call a received REFER asked for.
struct HqfsmReferNotifyReq {
    int32_t userID;
    int32_t status;  // sipfrag status
    char reason[254];
};
// HQFSM_Refer_Res and HQFSM_Refer_Dny take HqfsmCallRef.
// HQFSM_Fake_Disc_Ind.
struct HqfsmFakeDiscInd {
    char reason[256];
    int32_t userID;
};

// The call record a call-table entry owns; incomingcall_cb hands it to the
// application, which may read it.
struct HqSession {
    char remoteUri[256];
    uint8_t lateOffer;
    SipBody remoteSdp;
    uint8_t secure;
    uint8_t furInFlight;
    char referredBy[256];
    char referToHeaders[256];
    int32_t referSubscription;
    int32_t replacedUserID;
    uint8_t replaces;
    uint8_t floorQueryAllowed;
    uint8_t rtcpPli;
    uint8_t iceRestart;
};

// ---- species -----------------------------------------------------------------

extern const SPEC_DESC hqfsm_specDesc;

// Where the proxy pool stands (for tests and the controller's listing; read
// on the state-machine thread or with the runtime settled).
#define HQFSM_PROXY_POOL 12
enum HqProxyState : int32_t {
    HQ_PROXY_NEVER_USED = 0,
    HQ_PROXY_REMOVED = 1,
    HQ_PROXY_AVAILABLE = 2,
    HQ_PROXY_IN_USE = 3,
};
struct HqfsmPoolView {
    int32_t count;
    char address[HQFSM_PROXY_POOL][100];  // URL text with port; empty when the entry is empty
    int32_t state[HQFSM_PROXY_POOL];
    uint8_t secure[HQFSM_PROXY_POOL];
};
// False when the species is not running.
bool hqfsm_poolView(HqfsmPoolView* out);
