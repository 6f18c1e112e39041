// Completion of outgoing requests by the user agent: the Contact (GRUU,
// +sip.instance, reg-id, ob), the Route to the outbound proxy, proxy
// credentials after a 407, the server-type extras; the Via and branch
// builders; the user agent's own MESSAGE; the capability flags a
// configuration switches on.
//
// The user agent's state reaches these functions through SipUaBuildState,
// which the user agent fills from its own record, so they run without the
// user agent species (and tests drive them with a plain record).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fsm/fsm.h"
#include "netaddr.h"
#include "sip/sipauth.h"
#include "sip/sipconfig.h"
#include "sip/sipshared.h"
#include "sip/siptrans.h"
#include "sip/siputil.h"
#include "sipmsg/sipmsg.h"

// Owner kind of a transaction-user cookie (bits 29..31); kind 1 is a registration.
#define SIPUA_BUILD_COOKIE_REG 1
inline int SipUaBuild_cookieKind(int32_t cookie) {
    return static_cast<int>((static_cast<uint32_t>(cookie) >> 29) & 7u);
}

// Call-info kinds of the server-type extras.
enum SipCallInfoKind { SIP_CALLINFO_NONE = 0, SIP_CALLINFO_HOLD = 1, SIP_CALLINFO_RESUME = 2 };

// What the user agent lends the builders. Pointers may be null where the
// field says so; the builders never keep them.
struct SipUaBuildState {
    const SipConfig* config;  // the active configuration: quirks, ports, transport kind, MAC, ICE, outbound
    int32_t ipVersion;        // -1 undefined, 0 IPv4, 1 IPv6, 2 dual (IPv4 is written)
    NetAddr localAddrV4;      // the local transport addresses
    NetAddr localAddrV6;
    const SipSupportedTable* supported;  // null reads every option tag as off
    uint8_t gruuInUse;
    const char* gruu;  // null or empty: none learned
    uint8_t outboundOn;
    uint8_t instanceEnabled;
    const char* instanceValue;  // the quoted "<urn:uuid:...>" text
    uint8_t iceFlag;
    // Proxy challenge: the stored 407 and the user agent's own state; the
    // profile-0 context computes the answer.
    uint8_t proxyChallengeActive;
    const SipMsg* storedChallenge;
    SipAuthState* authState;
    SipAuthContext* authContext;
    // Outbound proxy texts: the default one (null or empty: none), and the
    // one the dialog map stored for a dialog's request (null when the map
    // has no entry for it; dialogProxy may be null).
    const char* defaultOutboundProxy;
    const char* (*dialogProxy)(void* owner, const SipMsg* request);
    void* owner;
    int32_t* messageCSeq;  // the user agent's MESSAGE counter (first 1)
    // Scratch for the challenge copy of step 5; null falls back to the heap.
    SipMsg* scratch;
};

// Fills a state with nothing in use: IP version 0, no addresses, no GRUU,
// no challenge, no proxy.
void SipUaBuildState_init(SipUaBuildState* ua);

enum SipUaCompleteResult {
    SIPUA_COMPLETE_SEND = 0,    // out is ready for SipTrLay
    SIPUA_COMPLETE_DROP = 1,    // not a request (logged)
    SIPUA_COMPLETE_REJECT = 2,  // proxy credentials could not be built: answer the owner with 403
};

// Steps 1 to 7 of the completion: fills out (a SIPTrans_Req record) from in.
SipUaCompleteResult SIPUA_completeTransReq(SipUaBuildState* ua, const struct SIPUA_Trans_Req* in, SipTransUserMsg* out);

// The handler body of SIPUA_Trans_Req in Ready: completes the request of the
// task's message and sends SIPTrans_Req to trLay, or SIPTrans_Rej (exception
// 403) to the task itself.
void SIPUA_Ready_doSIPTransReq(FsmTask* task, SipUaBuildState* ua, FsmAddr trLay);

// Adds a Contact to msg. regParams: registration parameters (reg-id,
// +sip.instance, feature parameters). False when the message has no room.
bool SIPUA_addContactToMsg(const SipUaBuildState* ua, SipMsg* msg, int profile, int outboundIndex, bool regParams);

// The server-type extras in their fixed order. mac: 6 bytes.
void SIPUA_addServerTypeExtras(SipMsg* msg, const SipServerQuirks* quirks, int callInfoKind, const uint8_t* mac,
                               bool iceFlag);

// Adds the one Via of a request we build ourselves: TCP, sent-by the
// address without port, the given branch or a new one (number 1).
bool SIPUA_addVia(SipMsg* msg, const char* branch, const NetAddr* local);

// "z9hG4bK" + MD5 over the request's identity and the time in milliseconds
// + "." + number. size: at least 40 plus the number's digits (else logged
// and cut).
void SIPUA_generateBranch(const SipMsg* msg, uint32_t number, char* out, size_t size);
// The same at a given time (milliseconds), for callers that hold their own clock.
void SIPUA_generateBranchAt(const SipMsg* msg, uint32_t number, uint64_t nowMs, char* out, size_t size);

// The user agent's MESSAGE request. False when a URI does not parse or the
// message has no room (logged).
bool SIPUA_buildMessage(SipUaBuildState* ua, SipMsg* out, const char* callId, const char* fromUri, const char* toUri,
                        const SipBody* body);

// Copies request, gives its first Via a new branch and sends it to the task
// itself as SIPUA_Trans_Req with the same transaction id and cookie.
bool SIPUA_sendWithNewBranch(FsmTask* task, const SipMsg* request, int32_t transId, int32_t cookie, int32_t profile,
                             int32_t outboundIndex, uint8_t secure, uint8_t keepRouting);

// Adds one header decoded from its value text (as it would follow "Name: ").
bool SIPUA_addHeaderText(SipMsg* msg, int id, const char* text);

// The stack-wide Allow and Supported tables (rows and initial flags as
// sipshared.h gives them until a configuration sets them).
SipAllowTable* SIPUA_allowTable();
SipSupportedTable* SIPUA_supportedTable();

// Flags of the Allow and Supported tables after a configuration is activated.
void SIPUA_setCapabilityFlags(SipAllowTable* allow, SipSupportedTable* supported, const SipConfig* config);
