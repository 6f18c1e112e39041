// SipReg's instance record and the functions its state handlers share with
// the request builders and status reports (sipregfunc.cpp).
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "netaddr.h"
#include "sip/sipauth.h"
#include "sip/sipconfig.h"
#include "sip/sipreg.h"
#include "sip/sipshared.h"
#include "sipmsg/sipmsg.h"

#define SIPREG_CALLID_TEXT 101
#define SIPREG_TAG_TEXT 101
#define SIPREG_TARGET_TEXT 101
#define SIPREG_INSTANCE_ID_TEXT 51
#define SIPREG_GRUU_KEEP 254

#define SIPREG_REFRESH_TICK_S 10u
#define SIPREG_WORK_TICK_MS 300u
#define SIPREG_CLEANUP_MS 300u
#define SIPREG_DEFAULT_KEEPALIVE_S 30u
#define SIPREG_DEFAULT_FLOW_TIMER_S 120u
#define SIPREG_NO_EXPIRES_REFRESH_S 21u
#define SIPREG_NO_EXPIRES_LOGGED_S 30u
#define SIPREG_PROXY_DOWN_RETRY_S 30u
#define SIPREG_MIN_RETRY_AFTER_S 11u
#define SIPREG_ANSWERS_CHALLENGED_MAX 2u

enum SipRegTimer { SIPREG_T_REFRESH = 0, SIPREG_T_WORK, SIPREG_T_KEEPALIVE, SIPREG_T_CLEANUP, SIPREG_T_COUNT };

struct SipRegBinding {
    int32_t status;
    int32_t failureCount;
    uint32_t remaining;
    char aor[SIPREG_AOR_TEXT];
    char fromTag[SIPREG_TAG_TEXT];
    uint8_t activationPending;
    char reason[SIPREG_REASON_TEXT];
    int32_t cause;
};

struct SipRegTarget {
    char registrar[SIPREG_TARGET_TEXT];
    uint32_t expires;
    uint32_t keepAliveInterval;
    uint8_t keepAliveSet;
    int32_t transportKind;
    SipServerQuirks quirks;
    char aor[SIPREG_AOR_TEXT];  // of the last SIP_Register_Req
    SipAuthState* authState;
    char* instanceText;  // "Norvel-Instance" of the last SIP_Register_Req
};

struct SipRegData {
    FsmStateJob state;  // first: the runtime's generic state operations read it
    LogModule* logErr;  // "SipStack"
    LogModule* log;     // "SipReg"
    FsmAddr self;
    char callId[SIPREG_CALLID_TEXT];
    uint32_t cseq;
    SipRegBinding reg;
    uint8_t configCnfOwed;       // SIP_Config_Notice_Cnf owed to SipUa
    uint8_t unregisterCnfOwed;   // SIP_UnRegister_And_UnSubscribe_Cnf owed to SipUa
    uint8_t newConfigWaiting;
    uint8_t workArmed;
    uint8_t configured;
    uint32_t timers[SIPREG_T_COUNT];
    uint32_t timerValues[SIPREG_T_COUNT];
    uint32_t timerSerial;
    uint32_t keepAliveInterval;
    uint32_t flowTimer;
    uint8_t outboundKeepAliveOn;
    FsmAddr stack, ua, evNotify, service;
    uint8_t authEnabled;
    uint8_t lastSecure, lastTlsVerified;
    int32_t ipVersion;
    int32_t outboundIndex;
    uint8_t secure;
    uint8_t outboundEnabled;
    char instanceId[SIPREG_INSTANCE_ID_TEXT];
    NetAddr respLocalAddr;
    SipMsg* challenge;
    uint8_t challengeStored;
    // Challenges in a row to requests that carried our answer (without
    // "stale"); the second is taken as the registrar refusing the credentials.
    uint8_t answersChallenged;
    SipRegTarget target;
    SipAllowTable allow;
    SipSupportedTable supported;
};

// ---- sipregfunc.cpp -----------------------------------------------------------------------------

// The transport's address of the IP version (the any-address while unknown).
void SIPREG_localAddr(int ipVersion, NetAddr* out);
// The user agent's profile-0 authentication context; null while there is none.
SipAuthContext* SIPREG_uaAuthContext();

// The registrar text as an address (UDP for transport kind 1, else TCP). False when it is none.
bool SIPREG_registrarAddr(const SipRegData* p, NetAddr* out);

// Builders: false when no request could be built (logged). expires: REGISTER's Expires.
bool SIPREG_buildRegister(SipRegData* p, SipMsg* out, uint32_t expires);
bool SIPREG_buildOptions(SipRegData* p, SipMsg* out);
bool SIPREG_buildPing(SipRegData* p, SipMsg* out);
// withCredentials: after a challenge. False when nothing was sent.
bool SIPREG_sendRegister(FsmTask* task, SipRegData* p, bool withCredentials);
bool SIPREG_sendDeregister(FsmTask* task, SipRegData* p, bool withCredentials);
bool SIPREG_sendOptions(FsmTask* task, SipRegData* p);
bool SIPREG_sendPing(FsmTask* task, SipRegData* p);

// Status: stores it and reports as the species does. reason, local: may be null.
void SIPREG_setStatus(FsmTask* task, SipRegData* p, int status, uint32_t remaining, const char* reason, int cause,
                      const NetAddr* local);
// response: the final response whose Supported and Server are reported; may be null.
void SIPREG_sendServerStatus(FsmTask* task, SipRegData* p, const SipMsg* response);
int SIPREG_serverStatusOfCause(const SipRegData* p, int cause);
void SIPREG_sendRedirect(FsmTask* task, SipRegData* p, const SipMsg* response);
void SIPREG_updateEvNotify(FsmTask* task, SipRegData* p, const SipMsg* response);
void SIPREG_doRegister(FsmTask* task, SipRegData* p);

// Retry delay after the n-th consecutive failure; retryAfter < 0: no Retry-After header.
uint32_t SIPREG_retryDelay(int failures, int64_t retryAfter);
// Refresh time of a 2xx; sends SIPUA_Set_Gruu for a GRUU found in its Contacts.
uint32_t SIPREG_refreshTime(FsmTask* task, SipRegData* p, const SipMsg* response);
// Seconds from a peer held at the timer maximum.
uint32_t SIPREG_clampSeconds(uint64_t seconds);
