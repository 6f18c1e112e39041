// The user agent's registration controller: the state of each of the 12
// registrations, the default outbound proxy drawn among those that are up,
// the GRUU and the outbound flag of the profile; and the two small functions
// of the profile (the profile of an incoming request, the global credentials).
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "netaddr.h"
#include "sip/sipauth.h"
#include "sip/sipconfig.h"

#define SIPUA_REG_SLOTS 12
#define SIPUA_AOR_TEXT 256
#define SIPUA_GRUU_TEXT 512
#define SIPUA_REPORT_ADDR_TEXT 100

enum SipUaRegStatus { SIPUA_REG_REGISTERED = 0, SIPUA_REG_DOWN = 1, SIPUA_REG_UNUSED = 2 };

struct SipUaRegSlot {
    char registrar[SIPUA_AOR_TEXT];  // empty: slot not in use
    int32_t index;
    int32_t status;
};

struct SipUaRegController {
    char aor[SIPUA_AOR_TEXT];
    SipUaRegSlot slots[SIPUA_REG_SLOTS];
    char gruu[SIPUA_GRUU_TEXT];
    uint8_t bOutbound;
    int32_t defaultIndex;  // -1: none
};

// Payload of SIPUA_Registration_Report.
struct SipUaRegistrationReport {
    int32_t profile;
    char aor[SIPUA_AOR_TEXT];
    SipUaRegSlot slot;
    char localAddr[SIPUA_REPORT_ADDR_TEXT];
};

// Payload of SIP_Registration_Report (to SipStack).
struct SipRegistrationReport {
    char localAddr[SIPUA_REPORT_ADDR_TEXT];
};

// Slots cleared, every status unused, no default; the AOR stays.
void SipUaRegController_reset(SipUaRegController* c, LogModule* log);
// True when the reported registration serves the default outbound proxy
// (the stack is told of it). Bad profile or index: logged, nothing changes.
bool SipUaRegController_report(SipUaRegController* c, const SipUaRegistrationReport* r, LogModule* log);
// The default outbound proxy, else the configuration's first registrar text (never null).
const char* SipUaRegController_defaultProxy(const SipUaRegController* c, const SipConfig* active);
void SipUaRegController_setGruu(SipUaRegController* c, const char* gruu);
// The profile of an incoming request (one profile exists: always 0).
int SipUaRegController_profileOf(const SipUaRegController* c, const SipMsg* request);

// Keeps the profile-0 authentication context in step with a configuration
// being activated. localAddr: the transport's address of the IP version.
void SipUa_updateGlobalAuth(SipAuthContext* ctx, const SipConfig* pending, const SipConfig* active, int ipVersion,
                            const NetAddr* localAddr, LogModule* log);
