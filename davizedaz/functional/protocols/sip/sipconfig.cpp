/*
 * Keeps the stored SIP stack configuration and derives the working SipConfig from it. A request
 * can be compared with the store by SipStackConfig_isNew and written into it by
 * SipStackConfig_merge; the comparison only means something before the merge, since afterwards
 * both sides agree. SipConfig_build then turns the store, the task's address and an optional proxy
 * override into a fresh output without altering the store. Adjustments that depend on the server
 * type happen only in that last step.
 */
#include <glib.h>

#include <cstdio>
#include <cstring>

#include "sip/sipconfig.h"
#include "sip/sipmodule.h"
#include "sip/siputil.h"

// Has to stay a macro so that __LINE__ gives the place of the warning rather than a line in a
// helper.
#define SIPCONFIG_WARNING() g_log("SIP", G_LOG_LEVEL_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipconfig", __LINE__)
#define SIPCONFIG_DEBUG(...) g_log("SIP", G_LOG_LEVEL_DEBUG, __VA_ARGS__)

namespace {

// Server type with register redirect and without GRUU.
constexpr int kServerTypeRedirect = 4;

bool textDiffers(const char* a, const char* b) { return strcmp(a, b) != 0; }

// N is deduced from the destination array, so the limit cannot drift from the field's size. Longer
// text is cut to N - 1 characters and still terminated.
template <size_t N>
void copyText(char (&dst)[N], const char* src) {
    snprintf(dst, N, "%s", src);
}

// Compares the settings that belong to the whole stack rather than to the profile. A new global
// field has to be added here as well as in the merge, or a change to it alone will not make a
// configuration count as new.
bool globalsDiffer(const SipStackConfig* s, const SipStackConfig* r) {
    if (s->serverType != r->serverType || s->macValid != r->macValid ||
        memcmp(s->macAddress, r->macAddress, sizeof s->macAddress) != 0 || s->bVerifyPeer != r->bVerifyPeer ||
        s->bVerifyServer != r->bVerifyServer || textDiffers(s->szTlsPeerName, r->szTlsPeerName) ||
        textDiffers(s->szCertFile, r->szCertFile) || textDiffers(s->szCipherList, r->szCipherList) ||
        s->reservedFlags[1] != r->reservedFlags[1] || s->bAnswerChallenges != r->bAnswerChallenges ||
        s->bSysAuth != r->bSysAuth || memcmp(s->szKeyPassword, r->szKeyPassword, sizeof s->szKeyPassword) != 0 ||
        textDiffers(s->szKeyFile, r->szKeyFile) || textDiffers(s->szTrustFile, r->szTrustFile) ||
        s->bOutbound != r->bOutbound || s->bForceProxy != r->bForceProxy || s->optionCount != r->optionCount ||
        s->connectTimeoutSet != r->connectTimeoutSet || s->bTlsAvailable != r->bTlsAvailable ||
        s->bNonce64Quirk != r->bNonce64Quirk)
        return true;
    // The counts are already known to be equal here, so one clamped value bounds both lists.
    // Clamping keeps memcmp inside the arrays: a negative count compares nothing, and one above
    // SIP_MAX_OPTIONS compares the full list.
    int n = s->optionCount < 0 ? 0 : s->optionCount > SIP_MAX_OPTIONS ? SIP_MAX_OPTIONS : s->optionCount;
    if (memcmp(s->optionList, r->optionList, sizeof(int32_t) * size_t(n)) != 0) return true;
    // Both sides have the same connectTimeoutSet by now. When it is clear, the timeout value has
    // no meaning and a difference in it is ignored.
    return s->connectTimeoutSet && s->connectTimeout != r->connectTimeout;
}

}  // namespace

// Returns 0 when the request carries a profile in use, otherwise -1. More than one profile only
// logs a warning; the first is still used. Callers treat -1 as a reason to leave the store alone.
int SipStackConfig_profileIndex(const SipStackConfig* req) {
    // The records hold one profile: profile 0 is the only candidate.
    if (req->profileCount > 1) SIPCONFIG_WARNING();
    if (req->profileCount >= 1 && req->profile.inUse) return 0;
    SIPCONFIG_WARNING();
    return -1;
}

bool SipStackConfig_merge(SipStackConfig* store, const SipStackConfig* req) {
    SIPCONFIG_DEBUG("SipStack(): saving Config");
    // Checked before the first assignment, so a request without a usable profile leaves the store
    // untouched.
    int index = SipStackConfig_profileIndex(req);
    if (index < 0) return false;
    store->serverType = req->serverType;
    store->macValid = req->macValid;
    memcpy(store->macAddress, req->macAddress, sizeof store->macAddress);
    store->bVerifyPeer = req->bVerifyPeer;
    store->bVerifyServer = req->bVerifyServer;
    memcpy(store->szCertFile, req->szCertFile, sizeof store->szCertFile);
    memcpy(store->szCipherList, req->szCipherList, sizeof store->szCipherList);
    memcpy(store->reservedFlags, req->reservedFlags, sizeof store->reservedFlags);
    store->bAnswerChallenges = req->bAnswerChallenges;
    store->bSysAuth = req->bSysAuth;
    memcpy(store->szKeyPassword, req->szKeyPassword, sizeof store->szKeyPassword);
    memcpy(store->szKeyFile, req->szKeyFile, sizeof store->szKeyFile);
    memcpy(store->szTrustFile, req->szTrustFile, sizeof store->szTrustFile);
    memcpy(store->szTlsPeerName, req->szTlsPeerName, sizeof store->szTlsPeerName);
    store->bOutbound = req->bOutbound;
    store->bForceProxy = req->bForceProxy;
    memcpy(store->optionList, req->optionList, sizeof store->optionList);
    store->optionCount = req->optionCount;
    store->connectTimeout = req->connectTimeout;
    store->connectTimeoutSet = req->connectTimeoutSet;
    store->bTlsAvailable = req->bTlsAvailable;
    store->reservedTail = req->reservedTail;
    store->bNonce64Quirk = req->bNonce64Quirk;
    store->profile = req->profile;
    store->profileCount = req->profileCount;
    int set = store->profileCount >= 1 && store->profile.inUse ? 1 : 0;
    SIPCONFIG_DEBUG("Stored config now has %d profiles set", set);
    // At this point the profile is known to be in use, so set is 1 and the result is true only for
    // a profileCount of 1. With a count of 2 the store has been updated all the same, yet the
    // result is false.
    return set == req->profileCount;
}

// Tells whether the request differs from the store in a way that matters, going from global
// settings to profile settings to proxies and stopping at the first difference. A request without
// a usable profile yields false, the same answer as an unchanged one.
bool SipStackConfig_isNew(const SipStackConfig* store, const SipStackConfig* req) {
    int index = SipStackConfig_profileIndex(req);
    if (index < 0) return false;
    if (globalsDiffer(store, req)) {
        SIPCONFIG_DEBUG(
            "Config considered to be NEW since profile-unspecific attribute differ, as first profile is "
            "the holder of GLOBAL attributes\n");
        return true;
    }
    const SipProfileConfig* s = &store->profile;
    const SipProfileConfig* r = &req->profile;
    if (!s->inUse) {
        SIPCONFIG_DEBUG("Profile %d has was unset and got set; considered NEW\n", index);
        return true;
    }
    const SipAuthCredential &sc = s->credentials[0], &rc = r->credentials[0];
    // The differences are collected in separate flags instead of returning at once, so the log
    // line below can name each group that changed. A changed ipVersion alone also counts as new
    // but adds no group name.
    bool registrar = s->registrationExpires != r->registrationExpires || textDiffers(sc.user, rc.user) ||
                     textDiffers(sc.domain, rc.domain) || textDiffers(sc.password, rc.password);
    bool ifcfg = s->udpPortV4 != r->udpPortV4 || s->tcpPortV4 != r->tcpPortV4 || s->tlsPortV4 != r->tlsPortV4 ||
                 s->udpPortV6 != r->udpPortV6 || s->tcpPortV6 != r->tcpPortV6 || s->tlsPortV6 != r->tlsPortV6 ||
                 s->eDefaultTransport != r->eDefaultTransport;
    bool maxRegs = s->maxRegistrations != r->maxRegistrations;
    if (s->ipVersion != r->ipVersion || registrar || ifcfg || maxRegs) {
        SIPCONFIG_DEBUG("Profile %d%s%s%s differs; config considered NEW\n", index, registrar ? " registrar" : "",
                        ifcfg ? " ifcfg" : "", maxRegs ? " max-regs" : "");
        return true;
    }
    // With outbound enabled on both sides the whole proxy list counts; with it disabled on both,
    // only entry 0 does.
    if (store->bOutbound && req->bOutbound) {
        for (int i = 0; i < SIP_MAX_OUTBOUND; ++i) {
            // A slot empty on both sides ends the list, so entries behind such a gap are not
            // compared. A slot empty on one side only falls through and counts as a difference.
            if (!s->aszOutboundProxy[i][0] && !r->aszOutboundProxy[i][0]) break;
            if (textDiffers(s->aszOutboundProxy[i], r->aszOutboundProxy[i])) {
                SIPCONFIG_DEBUG("Profile %d differs due to proxy %d; config considered NEW\n", index, i);
                return true;
            }
        }
    } else if (store->bOutbound != req->bOutbound) {
        SIPCONFIG_DEBUG("Profile %d differs due to enabled outbound; config considered NEW\n", index);
        return true;
    } else if (textDiffers(s->aszOutboundProxy[0], r->aszOutboundProxy[0])) {
        SIPCONFIG_DEBUG("Profile %d differs due to the proxy; config considered NEW\n", index);
        return true;
    }
    return false;
}

// Fills out completely from the store. A null task gives the default stack address with instance
// 0, and a null override means no proxy replacement.
void SipConfig_build(const FsmTask* task, const SipProxyOverride* override, const SipStackConfig* store,
                     SipConfig* out) {
    // Clearing first gives every field not set below a defined value, such as an empty instanceId
    // when no valid MAC is stored.
    memset(out, 0, sizeof *out);
    auto byName = [](const char* name) { return SipConfigAddr{int32_t(fsm_getSpecieByName(name)), 0}; };
    out->stackAddr = task ? SipConfigAddr{int32_t(task->self.specId), int32_t(task->self.instance)}
                          : SipConfigAddr{int32_t(SPEC_SipStack), 0};
    out->uaAddr = {int32_t(SPEC_SipUa), 0};
    out->trLayAddr = {int32_t(SPEC_SipTrLay), 0};
    out->trnspAddr = {int32_t(SPEC_SipTrnsp), 0};
    out->sockHandlerAddr = byName("SockHandler");
    out->presenceAddr = byName("MsPresence");
    out->evNotifyAddr = byName("SipEvNotify");
    out->serviceAddr = {int32_t(SPEC_SipService), 0};

    memcpy(out->macAddress, store->macAddress, sizeof out->macAddress);
    // Six bytes at two hex digits each make 12 characters plus the terminator; bytes 00 1A 2B 3C
    // 4D 5E become "001A2B3C4D5E".
    char mac[13];
    snprintf(mac, sizeof mac, "%02X%02X%02X%02X%02X%02X", store->macAddress[0], store->macAddress[1],
             store->macAddress[2], store->macAddress[3], store->macAddress[4], store->macAddress[5]);
    char uuid[37];
    // The instance id is marked valid only if the MAC is valid and the UUID could be made from it.
    // The quotes and angle brackets are part of the stored value.
    if (store->macValid && SIP_makeInstanceUuid(uuid, mac)) {
        out->instanceIdValid = 1;
        snprintf(out->instanceId, sizeof out->instanceId, "\"<urn:uuid:%s>\"", uuid);
    }

    out->bVerifyPeer = store->bVerifyPeer;
    out->bVerifyServer = store->bVerifyServer;
    memcpy(out->szCertFile, store->szCertFile, sizeof out->szCertFile);
    memcpy(out->szCipherList, store->szCipherList, sizeof out->szCipherList);
    memcpy(out->reservedFlags, store->reservedFlags, sizeof out->reservedFlags);
    out->bAnswerChallenges = store->bAnswerChallenges;
    out->bSysAuth = store->bSysAuth;
    memcpy(out->szKeyPassword, store->szKeyPassword, sizeof out->szKeyPassword);
    memcpy(out->szKeyFile, store->szKeyFile, sizeof out->szKeyFile);
    memcpy(out->szTrustFile, store->szTrustFile, sizeof out->szTrustFile);
    memcpy(out->szTlsPeerName, store->szTlsPeerName, sizeof out->szTlsPeerName);

    out->profile = store->profile;
    // Must come after the profile copy, which would otherwise overwrite the replacement. Only
    // proxy entry 0 of the output changes, so the store keeps the configured proxy and a later
    // build with the flag off uses it again.
    if (override && override->overrideFlag && store->serverType == kServerTypeRedirect) {
        g_log("SIP", G_LOG_LEVEL_INFO, "301 REGISTER redirect received, override proxy");
        copyText(out->profile.aszOutboundProxy[0], override->overrideProxy);
    }
    SipServerQuirks_build(&out->serverQuirks, store->serverType);
    // Set after SipServerQuirks_build so that the stored flag, not the server type, decides this
    // word.
    out->serverQuirks.words[SIP_QUIRK_NONCE64_CNONCE] = store->bNonce64Quirk ? 1 : 0;

    // n counts the options kept and i the options read, so a skipped one leaves no hole: for the
    // redirect server type, three options with GRUU in the middle give two adjacent entries and an
    // optionCount of 2.
    int n = 0;
    for (int i = 0; i < store->optionCount && i < SIP_MAX_OPTIONS; ++i) {
        if (store->serverType == kServerTypeRedirect && store->optionList[i] == SIP_OPTION_GRUU) {
            g_log("SIP", G_LOG_LEVEL_INFO, "GRUU turned off due to ServerType");
            continue;
        }
        out->optionList[n++] = store->optionList[i];
    }
    out->optionCount = uint8_t(n);

    out->bOutbound = store->bOutbound;
    out->bForceProxy = store->bForceProxy;
    out->connectTimeout = store->connectTimeout;
    out->connectTimeoutSet = store->connectTimeoutSet;
    out->bTlsAvailable = store->bTlsAvailable;
    out->reservedTail = store->reservedTail;
}

void SipConfig_copy(SipConfig* to, const SipConfig* from) {
    if (to != from) memcpy(to, from, sizeof *to);
}
