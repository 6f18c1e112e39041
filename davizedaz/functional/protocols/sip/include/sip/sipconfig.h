// The SIP configuration: the request from the top-level machine
// (SipStackConfig), the store SipStack keeps with its merge and "considered
// NEW" comparison, and the SipConfig record every SIP species receives.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "sip/sipauth.h"
#include "sip/sipshared.h"

#define SIP_MAX_OUTBOUND 12
#define SIP_OUTBOUND_TEXT 256
#define SIP_MAX_OPTIONS 7

enum SipIpVersion { SIP_IP_UNDEFINED = -1, SIP_IP_V4 = 0, SIP_IP_V6 = 1, SIP_IP_BOTH = 2 };
enum SipDefaultTransport { SIP_DT_TCP = 0, SIP_DT_UDP = 1, SIP_DT_TLS = 2, SIP_DT_TLS_TCP = 3 };
enum SipOption {
    SIP_OPTION_REFER = 0,
    SIP_OPTION_REPLACES = 1,
    SIP_OPTION_GRUU = 2,
    SIP_OPTION_OUTBOUND = 3,
    SIP_OPTION_SDP_EXTENSIONS = 4,
    SIP_OPTION_MESSAGE = 5,
    SIP_OPTION_DIALOG_EVENT = 6,
    SIP_OPTION_NONE = 7,
};

struct SipProfileConfig {
    uint8_t inUse;
    int32_t ipVersion;
    int32_t registrationExpires;
    int32_t keepAliveInterval;
    uint8_t keepAliveSet;
    uint8_t iceEnabled;
    SipAuthCredential credentials[SIPAUTH_NUM_CREDENTIALS];
    uint8_t reserved[960];
    int32_t udpPortV4, tcpPortV4, tlsPortV4, udpPortV6, tcpPortV6, tlsPortV6;
    int32_t eDefaultTransport;
    char aszOutboundProxy[SIP_MAX_OUTBOUND][SIP_OUTBOUND_TEXT];
    int32_t maxRegistrations;
};

struct SipStackConfig {
    int32_t serverType;
    uint8_t macValid;
    uint8_t macAddress[8];
    uint8_t bVerifyPeer;
    uint8_t bVerifyServer;
    char szCertFile[129];
    char szCipherList[64];
    uint8_t reservedFlags[2];
    uint8_t bAnswerChallenges;
    uint8_t bSysAuth;
    char szKeyPassword[33];
    char szKeyFile[129];
    char szTrustFile[257];
    char szTlsPeerName[257];
    SipProfileConfig profile;
    uint16_t profileCount;
    uint8_t bOutbound;
    uint8_t bForceProxy;
    int32_t optionList[SIP_MAX_OPTIONS];
    int8_t optionCount;
    int32_t connectTimeout;
    uint8_t connectTimeoutSet;
    uint8_t bTlsAvailable;
    uint8_t reservedTail;
    // Digest: a 64-character nonce is followed at once by the cnonce, for the
    // servers that compute it so (off: the RFC formula). Carried to every
    // species as server-quirk word SIP_QUIRK_NONCE64_CNONCE.
    uint8_t bNonce64Quirk;
};

struct SipConfigAddr {
    int32_t species;
    int32_t instance;
};

struct SipConfig {
    SipConfigAddr stackAddr, uaAddr, trLayAddr, trnspAddr, sockHandlerAddr, presenceAddr, evNotifyAddr, serviceAddr;
    int32_t reserved;
    SipServerQuirks serverQuirks;
    uint8_t macAddress[8];
    uint8_t instanceIdValid;
    char instanceId[50];
    uint8_t bVerifyPeer, bVerifyServer;
    char szCertFile[129];
    char szCipherList[64];
    uint8_t reservedFlags[2];
    uint8_t bAnswerChallenges, bSysAuth;
    char szKeyPassword[33];
    char szKeyFile[129];
    char szTrustFile[257];
    char szTlsPeerName[257];
    SipProfileConfig profile;
    uint8_t bOutbound, bForceProxy;
    int32_t optionList[SIP_MAX_OPTIONS];
    uint8_t optionCount;
    int32_t noticeProfile;
    int32_t noticeRegIndex;
    int32_t connectTimeout;
    uint8_t connectTimeoutSet;
    uint8_t bTlsAvailable;
    uint8_t reservedTail;
};

// The register-redirect override SipStack keeps (set from its command line).
struct SipProxyOverride {
    uint8_t overrideFlag;
    char overrideProxy[SIP_OUTBOUND_TEXT];
};

// Index of the request's set profile, -1 when none is set.
int SipStackConfig_profileIndex(const SipStackConfig* req);
// Merges req into store; true when the store is complete.
bool SipStackConfig_merge(SipStackConfig* store, const SipStackConfig* req);
// Whether req changes anything that matters against store.
bool SipStackConfig_isNew(const SipStackConfig* store, const SipStackConfig* req);
// task: SipStack's own (its address goes into the record; may be null).
void SipConfig_build(const FsmTask* task, const SipProxyOverride* override, const SipStackConfig* store,
                     SipConfig* out);
void SipConfig_copy(SipConfig* to, const SipConfig* from);
