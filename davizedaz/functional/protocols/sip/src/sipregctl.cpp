/*
 * Tracks the user agent's registration slots and picks the default outbound proxy at random among
 * those that are registered. Reports enter through SipUaRegController_report, which updates one
 * slot, draws a new default if the current one went down or none exists, and logs the table.
 * SipUaRegController_defaultProxy then reads the result and falls back on the configuration.
 * SipUaRegController_reset has to come before the first report, because in zeroed memory index 0
 * would pass for a chosen default and status 0 means registered. The credential update at the end
 * works on the caller's context alone.
 */
#include "sipregctl.h"

#include <glib.h>

#include <cstring>

namespace {

const char* statusText(int status) {
    switch (status) {
    case SIPUA_REG_REGISTERED: return "REGISTER OK";
    case SIPUA_REG_DOWN: return "DOWN";
    default: return "UNUSED";
    }
}

void warn(int line) { g_log("SIP", G_LOG_LEVEL_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipregctl.cpp", line); }

// Collects the usable slots and draws one with equal chance. With slots 2 and 5 registered, n is 2
// and g_random_int_range gives 0 or 1, as its upper bound is excluded; a 1 picks slot 5.
void chooseDefault(SipUaRegController* c, LogModule* log) {
    int candidates[SIPUA_REG_SLOTS];
    int n = 0;
    for (int i = 0; i < SIPUA_REG_SLOTS; ++i)
        if (c->slots[i].status == SIPUA_REG_REGISTERED && c->slots[i].registrar[0]) candidates[n++] = i;
    if (n == 0) {
        fsm_log(log, FSM_LOG_INFO, "Failed to find new default outbound proxy at present time.");
        // Makes SipUaRegController_defaultProxy fall back on the configuration until a slot
        // registers.
        c->defaultIndex = -1;
        return;
    }
    const int pick = candidates[g_random_int_range(0, n)];
    fsm_log(log, FSM_LOG_INFO, "Setting %s as new default outbound proxy.", c->slots[pick].registrar);
    c->defaultIndex = pick;
}

void logOverview(const SipUaRegController* c, LogModule* log) {
    GString* text = g_string_new("Dumping registration status overview:\n");
    for (int i = 0; i < SIPUA_REG_SLOTS; ++i)
        if (c->slots[i].registrar[0])
            g_string_append_printf(text, "\t%d: %s - %s\n", i, c->slots[i].registrar, statusText(c->slots[i].status));
    fsm_log(log, FSM_LOG_ERROR, "%s", text->str);
    g_string_free(text, TRUE);
}

}  // namespace

void SipUaRegController_reset(SipUaRegController* c, LogModule* log) {
    fsm_log(log, FSM_LOG_TRACE, "Resetting registration controller data in SipUa.");
    for (int i = 0; i < SIPUA_REG_SLOTS; ++i) {
        memset(&c->slots[i], 0, sizeof c->slots[i]);
        c->slots[i].index = i;
        c->slots[i].status = SIPUA_REG_UNUSED;
    }
    c->defaultIndex = -1;
}

bool SipUaRegController_report(SipUaRegController* c, const SipUaRegistrationReport* r, LogModule* log) {
    if (r->profile != 0) {
        warn(__LINE__);
        return false;
    }
    g_strlcpy(c->aor, r->aor, sizeof c->aor);
    const int index = r->slot.index;
    if (index < 0 || index >= SIPUA_REG_SLOTS) {
        warn(__LINE__);
        return false;
    }
    SipUaRegSlot* slot = &c->slots[index];
    g_strlcpy(slot->registrar, r->slot.registrar, sizeof slot->registrar);
    slot->index = index;
    slot->status = r->slot.status;
    // Remembered before any new draw. A default that stays registered is kept, so the proxy does
    // not jump with each report. If default 3 goes down and slot 7 is drawn, the result for this
    // report is false, since 3 is no longer the default.
    const bool wasDefault = c->defaultIndex == index;
    if ((wasDefault && slot->status != SIPUA_REG_REGISTERED) ||
        (c->defaultIndex < 0 && slot->status == SIPUA_REG_REGISTERED))
        chooseDefault(c, log);
    logOverview(c, log);
    return c->defaultIndex == index;
}

const char* SipUaRegController_defaultProxy(const SipUaRegController* c, const SipConfig* active) {
    if (c->defaultIndex >= 0 && c->defaultIndex < SIPUA_REG_SLOTS) return c->slots[c->defaultIndex].registrar;
    return active ? active->profile.aszOutboundProxy[0] : "";
}

void SipUaRegController_setGruu(SipUaRegController* c, const char* gruu) {
    g_strlcpy(c->gruu, gruu ? gruu : "", sizeof c->gruu);
}

// The Request-URI user would be compared with the AOR's user part; with one
// profile every request, with or without a user, belongs to profile 0.
int SipUaRegController_profileOf(const SipUaRegController*, const SipMsg*) { return 0; }

void SipUa_updateGlobalAuth(SipAuthContext* ctx, const SipConfig* pending, const SipConfig* active, int ipVersion,
                            const NetAddr* localAddr, LogModule* log) {
    // A pending profile not in use leaves the context untouched.
    if (!pending->profile.inUse) return;
    SIPAUTH_copyCredentials(ctx, pending->profile.credentials);
    SIPAUTH_setServerQuirks(ctx, &pending->serverQuirks);
    // Credentials and quirks are copied on every activation; the account is set again only when
    // the credentials differ bytewise from the active ones.
    if (memcmp(pending->profile.credentials, active->profile.credentials, sizeof pending->profile.credentials) == 0)
        return;
    if (ipVersion < 0 || ipVersion >= 3) {
        fsm_log(log, FSM_LOG_ERROR,
                ipVersion < 0 ? "SipUa() F IP address type undefined (updateGlobalAuth)"
                              : "SipUa() F IP address type unknown (updateGlobalAuth)");
        fsm_log(log, FSM_LOG_ERROR, "SipUa() E Cannot convert Selfaddr to hostname");
        return;
    }
    char host[50];
    if (!localAddr || !NetAddr_toString(localAddr, false, host, sizeof host)) {
        fsm_log(log, FSM_LOG_ERROR, "SipUa() E Cannot convert Selfaddr to hostname");
        return;
    }
    const SipAuthCredential* account = &pending->profile.credentials[0];
    // With system authentication the context gets no account of its own; otherwise the first
    // credential is used together with the local host text.
    if (pending->bSysAuth)
        SIPAUTH_setCredentials(ctx, "", "", "", "");
    else
        SIPAUTH_setCredentials(ctx, account->user, account->domain, account->password, host);
}
