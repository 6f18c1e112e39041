// What a dialog learns about its peer (allowed methods, option tags,
// product and conference role, displayable identity, event packages) and
// how it answers the peer's 401 and 407 challenges.
#include <glib.h>

#include <cstdio>
#include <cstring>

#include "sip/sipmodule.h"
#include "sip/sipuabuild.h"
#include "sipdialogcall.h"

// The user agent's context of a profile, when the user agent is linked in.
SipAuthContext* SipUa_authContext(int32_t profile) __attribute__((weak));

namespace {

// Holds the override that authContext() asks first. While it is null, the lookup falls through to
// the user agent's own profile.
SipDialogAuthContextSource g_authSource;

// Pairs one header token with the bit it sets. bitsOf() compares the whole token without regard to
// case, so a longer token that merely begins with a name sets nothing.
struct TagBit {
    const char* name;
    uint32_t bit;
};
// Methods outside this table, INVITE or BYE for instance, are skipped without error. "INVITE,
// UPDATE, NOTIFY" gives just the UPDATE and NOTIFY bits.
const TagBit kAllowBits[] = {{"UPDATE", SIPDIALOG_ALLOW_UPDATE},
                             {"REFER", SIPDIALOG_ALLOW_REFER},
                             {"SUBSCRIBE", SIPDIALOG_ALLOW_SUBSCRIBE},
                             {"NOTIFY", SIPDIALOG_ALLOW_NOTIFY},
                             {"INFO", SIPDIALOG_ALLOW_INFO}};
const TagBit kSupportedBits[] = {{"replaces", SIPDIALOG_SUP_REPLACES}, {"100rel", SIPDIALOG_SUP_100REL},
                                 {"timer", SIPDIALOG_SUP_TIMER},       {"gruu", SIPDIALOG_SUP_GRUU},
                                 {"path", SIPDIALOG_SUP_PATH},         {"outbound", SIPDIALOG_SUP_OUTBOUND}};
const TagBit kRequireBits[] = {{"com.sovrak.sdp.duo.enable", SIPDIALOG_EXT_DUO},
                               {"com.sovrak.sdp.bfcp.udp", SIPDIALOG_EXT_BFCP_UDP}};

// The bits of a multi-valued token header; false when the message has no such header.
template <size_t N>
bool bitsOf(const SipMsg* msg, int id, const TagBit (&table)[N], uint32_t* out) {
    // Absent and present-but-unknown are different results. Without the header *out stays
    // untouched and callers keep what they had; with unknown tokens alone the result is true with
    // 0 bits, which clears an earlier set.
    const uint32_t n = SipMsg_numHeaders(msg, id);
    if (n == 0) return false;
    uint32_t bits = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const SipHdrSlot* h = SipMsg_getHeaderAt(msg, id, i);
        // A value that is missing, lacks flag 1 or has no text is passed over, yet it still counts
        // as the header being present.
        if (!h || !(h->flags & 1) || !h->text.text) continue;
        for (const TagBit& t : table)
            if (g_ascii_strcasecmp(h->text.text, t.name) == 0) bits |= t.bit;
    }
    *out = bits;
    return true;
}

// Cuts the text to size - 1 characters plus the terminator. A null text gives an empty string, and
// a size of 0 writes nothing at all.
void copyText(char* out, size_t size, const char* text) {
    if (!size) return;
    snprintf(out, size, "%s", text ? text : "");
}

// A null value matches no prefix, so a parameter that is present without a value fails the tests
// in SIPDIALOG_getRpidName().
bool startsWith(const char* value, const char* prefix) {
    return value && g_ascii_strncasecmp(value, prefix, strlen(prefix)) == 0;
}

// The source a test or the program names, else the user agent's first profile.
SipAuthContext* authContext() {
    if (g_authSource) return g_authSource();
    // The weak symbol has a null address when nothing defines it, so it must be tested before the
    // call. Callers have to handle a null context.
    return SipUa_authContext ? SipUa_authContext(0) : nullptr;
}

// Entries are keyed by method and CSeq number together, the two things a response repeats from its
// request. That lets a response be matched to the state that signed the request.
SipDialogAuthEntry* findEntry(SipDialogData* d, int method, uint32_t cseq) {
    for (SipDialogAuthEntry& e : d->auth)
        if (e.inUse && e.method == method && e.cseq == cseq) return &e;
    return nullptr;
}

// Claims the first free slot and clears both its state and its nonce count, since
// SIPDIALOG_authFree() resets only the state. Returns null when all slots are taken; callers then
// work on a temporary state.
SipDialogAuthEntry* newEntry(SipDialogData* d, int method, uint32_t cseq) {
    for (SipDialogAuthEntry& e : d->auth)
        if (!e.inUse) {
            e.inUse = 1;
            e.method = method;
            e.cseq = cseq;
            SIPAUTH_resetState(&e.state);
            SIPAUTH_resetNonceCount(&e.state);
            return &e;
        }
    return nullptr;
}

// Yields 0 when the CSeq header is missing or its flag 2 is clear, so such messages share the key
// 0 for their method.
uint32_t cseqOf(const SipMsg* msg) {
    const SipHdrSlot* c = SipMsg_getHeader(msg, SIPHDR_CSEQ);
    return c && (c->cseq.flags & 2) ? c->cseq.number : 0;
}

std::string bodyText(const SipMsg* msg) {
    return msg->szContent && msg->iContentLength ? std::string(msg->szContent, msg->iContentLength) : std::string();
}

}  // namespace

void SipDialog_setAuthContextSource(SipDialogAuthContextSource source) { g_authSource = source; }

// ---- capabilities ---------------------------------------------------------------------------------

void SIPDIALOG_takeRemoteAllow(SipDialogData* d, const SipMsg* msg) {
    // Stays uninitialized until bitsOf() returns true, so it must not be read after a false
    // return.
    uint32_t bits;
    if (!bitsOf(msg, SIPHDR_ALLOW, kAllowBits, &bits)) return;
    // Feature 5: UPDATE is never used toward this peer.
    if (SipServerQuirks_isSet(&d->features, SIP_QUIRK_DIALOG_5)) bits &= ~uint32_t(SIPDIALOG_ALLOW_UPDATE);
    // Replaces the earlier set instead of adding to it: a method missing from the newest Allow
    // header is no longer allowed. A message without Allow leaves the set as it was.
    d->remoteAllow = bits;
}

void SIPDIALOG_takeRemoteSupported(SipDialogData* d, const SipMsg* msg) {
    uint32_t bits;
    if (bitsOf(msg, SIPHDR_SUPPORTED, kSupportedBits, &bits)) d->remoteSupported = bits;
}

void SIPDIALOG_takeRemoteRequire(SipDialogData* d, const SipMsg* msg) {
    uint32_t bits;
    if (bitsOf(msg, SIPHDR_REQUIRE, kRequireBits, &bits)) d->remoteRequire = bits;
}

void SIPDIALOG_takeCapabilities(SipDialogData* d, const SipMsg* msg) {
    SIPDIALOG_takeRemoteAllow(d, msg);
    SIPDIALOG_takeRemoteSupported(d, msg);
    SIPDIALOG_takeRemoteRequire(d, msg);
}

bool SIPDIALOG_allowUpdate(const SipDialogData* d) { return (d->remoteAllow & SIPDIALOG_ALLOW_UPDATE) != 0; }

// Feature 18 answers yes whatever the peer listed; otherwise the last Supported header seen
// decides.
bool SIPDIALOG_replacesFlag(const SipDialogData* d) {
    return SipServerQuirks_isSet(&d->features, SIP_QUIRK_DIALOG_18) || (d->remoteSupported & SIPDIALOG_SUP_REPLACES);
}

int32_t SIPDIALOG_extensionBits(const SipMsg* msg) {
    // The start value is the answer for a message without Require, because bitsOf() then leaves it
    // alone. Nothing is stored in a dialog here.
    uint32_t bits = 0;
    bitsOf(msg, SIPHDR_REQUIRE, kRequireBits, &bits);
    return int32_t(bits);
}

// Searches the message directly, so it also finds tags that have no bit in the tables. The whole
// tag must match, without regard to case.
bool SIPDIALOG_hasOptionTag(const SipMsg* msg, int id, const char* tag) {
    const uint32_t n = SipMsg_numHeaders(msg, id);
    for (uint32_t i = 0; i < n; ++i) {
        const SipHdrSlot* h = SipMsg_getHeaderAt(msg, id, i);
        if (h && (h->flags & 1) && h->text.text && g_ascii_strcasecmp(h->text.text, tag) == 0) return true;
    }
    return false;
}

// ---- identity -------------------------------------------------------------------------------------

SipPeerInfo SIPDIALOG_getPeerInfo(const char* text) {
    SipPeerInfo p{};
    if (!text) return p;
    // The endpoint name is tested first, so a text containing both product names is classed as an
    // endpoint.
    if (const char* at = strstr(text, "Sovrak/")) {
        p.kind = SIP_PEER_ENDPOINT;
        int version = 0;
        char role = 0, next = 0;
        // The count of converted fields tells how far the text matched. "12 (J" after the slash
        // gives version 12 and focus 1; "12" alone gives the version and leaves focus 0; no digits
        // leave both 0.
        const int n = sscanf(at, "Sovrak/%d (%c%c", &version, &role, &next);
        if (n >= 1) p.version = version;
        if (n >= 2 && role == 'J') p.focus = 1;
    } else if (strstr(text, "Ferrow M")) {
        p.kind = SIP_PEER_BRIDGE;
        p.focus = 1;
    }
    return p;
}

SipPeerInfo SIPDIALOG_peerInfoOf(const SipMsg* msg, bool preferServer) {
    const SipHdrSlot* h = preferServer ? SipMsg_getHeader(msg, SIPHDR_SERVER) : nullptr;
    // Server is tried only on request, and User-Agent steps in when Server is absent or unusable.
    if (!h || !(h->flags & 1)) h = SipMsg_getHeader(msg, SIPHDR_USER_AGENT);
    SipPeerInfo p = SIPDIALOG_getPeerInfo(h && (h->flags & 1) ? h->text.text : nullptr);
    // The Contact can only add the focus role, not take it away. The isfocus mark is accepted both
    // inside the URL and as a parameter of the header itself.
    if (!p.focus) {
        const SipHdrSlot* c = SipMsg_getHeaderAt(msg, SIPHDR_CONTACT, 0);
        if (c && (c->flags & 1) &&
            (SipUrl_hasParam(&c->contact.nameAddr.url, "isfocus", &msg->pool) ||
             SipParams_has(&c->contact.params, &msg->pool, "isfocus", SIP_PARAM_MODE_NOCASE)))
            p.focus = 1;
    }
    return p;
}

bool SIPDIALOG_getRpidName(const SipMsg* msg, const char* party, char* out, size_t size) {
    const uint32_t n = SipMsg_numHeaders(msg, SIPHDR_REMOTE_PARTY_ID);
    for (uint32_t i = 0; i < n; ++i) {
        const SipHdrSlot* h = SipMsg_getHeaderAt(msg, SIPHDR_REMOTE_PARTY_ID, i);
        if (!h) continue;
        const SipParamSet* ps = &h->nameAddr.params;
        const char* v;
        // For all three parameters, absence does not disqualify an entry; only a present value
        // that fails the prefix test does. An entry with party=called is skipped when "calling" is
        // asked for, and one with privacy=full is skipped too.
        if (SipParams_has(ps, &msg->pool, "party", SIP_PARAM_MODE_NOCASE) &&
            !startsWith(SipParams_getValue(ps, &msg->pool, "party", SIP_PARAM_MODE_NOCASE), party))
            continue;
        if (SipParams_has(ps, &msg->pool, "screen", SIP_PARAM_MODE_NOCASE) &&
            !startsWith((v = SipParams_getValue(ps, &msg->pool, "screen", SIP_PARAM_MODE_NOCASE)), "yes"))
            continue;
        if (SipParams_has(ps, &msg->pool, "privacy", SIP_PARAM_MODE_NOCASE) &&
            !startsWith((v = SipParams_getValue(ps, &msg->pool, "privacy", SIP_PARAM_MODE_NOCASE)), "off"))
            continue;
        // The first acceptable entry ends the search even if it has no display name. The result is
        // then true with an empty string, so callers must also look at the text.
        copyText(out, size, h->nameAddr.nameAddr.displayName);
        return true;
    }
    return false;
}

// Looks at the first asserted identity only and prefers its display name to the user part. On
// false the buffer is left unchanged.
bool SIPDIALOG_getPaiName(const SipMsg* msg, char* out, size_t size) {
    const SipHdrSlot* h = SipMsg_getHeader(msg, SIPHDR_P_ASSERTED_IDENTITY);
    if (!h || !(h->flags & 1)) return false;
    const SipNameAddr& na = h->nameAddr.nameAddr;
    if (na.displayName && na.displayName[0])
        copyText(out, size, na.displayName);
    else if (na.url.user && na.url.user[0])
        copyText(out, size, na.url.user);
    else
        return false;
    return true;
}

// Tries the sources in falling order: Remote-Party-ID, asserted identity, then the given header's
// display name, user and finally host. The buffer is emptied first, so it is a valid empty string
// even when none of them exists.
void SIPDIALOG_remoteDescription(const SipMsg* msg, const char* party, int partyHeader, char* out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    if (SIPDIALOG_getRpidName(msg, party, out, size) && out[0]) return;
    if (SIPDIALOG_getPaiName(msg, out, size)) return;
    const SipHdrSlot* h = SipMsg_getHeader(msg, partyHeader);
    if (!h) return;
    const SipNameAddr& na = h->nameAddr.nameAddr;
    if (na.displayName && na.displayName[0])
        copyText(out, size, na.displayName);
    else if (na.url.user && na.url.user[0])
        copyText(out, size, na.url.user);
    else
        copyText(out, size, na.url.host);
}

// Packs the event names back to back, each with its own terminator, and counts them so the
// receiver can walk them. "dialog" and "presence" take 7 + 9 = 16 bytes with a count of 2. Without
// an Allow-Events header no message is sent.
void SIPDIALOG_sendAllowedEventsIndication(FsmTask* task, SipDialogData* d, const SipMsg* msg) {
    const uint32_t n = SipMsg_numHeaders(msg, SIPHDR_ALLOW_EVENTS);
    if (n == 0) return;
    SipDialogEventCapInd* m;
    MsgBuf* buf = sipspecies::newBuf(task, &m);
    if (const SipHdrSlot* from = SipMsg_getHeader(msg, SIPHDR_FROM))
        SipUrl_encodeToString(&from->nameAddr.nameAddr.url, m->from, sizeof m->from, &msg->pool);
    m->from[sizeof m->from - 1] = '\0';
    size_t used = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const SipHdrSlot* h = SipMsg_getHeaderAt(msg, SIPHDR_ALLOW_EVENTS, i);
        const char* name = h && (h->flags & 1) && h->text.text ? h->text.text : "";
        const size_t len = strlen(name) + 1;
        // The length includes the terminator, so a name is stored whole or not at all. On overflow
        // the loop stops, and the names that already fit are still posted.
        if (used + len > sizeof m->events) {
            fsm_log(d->log, FSM_LOG_ERROR,
                    "SipDialog(ui=%d,s=%d) SIPDIALOG_sendAllowedEventsIndication: event overflow (%d/%d)",
                    SIPDIALOG_IDS(d), int(n), int(i));
            break;
        }
        memcpy(m->events + used, name, len);
        used += len;
        ++m->count;
    }
    sipspecies::post(task, SipEvNotify_Event_Cap_Ind, d->uaAddr, buf);
}

// ---- authentication --------------------------------------------------------------------------------

int SIPDIALOG_hexIncrement(char* text) {
    static const char kDigits[] = "0123456789abcdef";
    const int len = int(strlen(text));
    for (int i = len - 1; i >= 0; --i) {
        const char c = char(g_ascii_tolower(text[i]));
        if (c == 'f') {
            text[i] = '0';
            continue;
        }
        const char* at = strchr(kDigits, c);
        // The next digit is read from the table, so 9 steps to a. A character that is not a
        // hexadecimal digit becomes 0 and ends the carry.
        text[i] = at && *at ? kDigits[(at - kDigits) + 1] : '0';
        return len;
    }
    return 0;
}

void SIPDIALOG_authEvaluate(SipDialogData* d, const SipMsg* response) {
    // Works after a retry because SIPDIALOG_handleAuthChallenge() moves the entry to the CSeq of
    // the new request. A response without an entry is ignored.
    SipDialogAuthEntry* e = findEntry(d, SipMsg_getCSeqMethod(response), cseqOf(response));
    SipAuthContext* ctx = authContext();
    if (e && ctx) SIPAUTH_handleResponse(response, ctx, &e->state);
}

void SIPDIALOG_authFree(SipDialogData* d, int method, uint32_t cseq) {
    if (SipDialogAuthEntry* e = findEntry(d, method, cseq)) {
        e->inUse = 0;
        SIPAUTH_resetState(&e->state);
    }
}

void SIPDIALOG_authFreeFor(SipDialogData* d, const SipMsg* response) {
    SIPDIALOG_authFree(d, SipMsg_getCSeqMethod(response), cseqOf(response));
}

void SIPDIALOG_addCredentials(SipDialogData* d, SipMsg* msg) {
    SipAuthContext* ctx = authContext();
    // Does nothing until a challenge has been answered and stored in the dialog; from then on that
    // challenge is reused to sign further requests.
    if (!ctx || !SipMsg_isValid(&d->challenge)) return;
    const int method = SipMsg_getMethod(msg);
    const uint32_t cseq = cseqOf(msg);
    SipDialogAuthEntry* e = findEntry(d, method, cseq);
    if (!e) e = newEntry(d, method, cseq);
    SipAuthState temp;
    SipAuthState* state = e ? &e->state : &temp;
    if (!e) SIPAUTH_resetState(state);
    const std::string body = bodyText(msg);
    if (!SIPAUTH_handleChallenge(&d->challenge, ctx, state, body.c_str())) return;
    if (e) e->cseq = uint32_t(d->localCSeq);
    SIPAUTH_Msg_addAuth(msg, &state->header);
    SIPAUTH_handleResponse(msg, ctx, state);
}

// Answers a challenge by sending the request again with credentials, or winds the request or call
// down when it cannot. The reason starts out as the peer's status and is emptied once the retry is
// sent, so a reason still set at the end means failure.
void SIPDIALOG_handleAuthChallenge(FsmTask* task, SipDialogData* d, const SipTransAuthChallenge* c) {
    const SipMsg* rsp = &c->Response;
    const SipMsg* req = &c->Request;
    SipReason reason;
    SipReason_set(&reason, SIP_REASON_GENERAL, SipMsg_getStatusCode(rsp), SipMsg_getReasonPhrase(rsp));
    const int method = SipMsg_getMethod(req);
    const uint32_t cseq = cseqOf(req);
    SipDialogAuthEntry* e = findEntry(d, method, cseq);
    if (!e) e = newEntry(d, method, cseq);
    // With a full table the retry can still be signed from this local state, but the state is gone
    // on return and the later response finds no entry.
    SipAuthState temp;
    SipAuthState* state = e ? &e->state : &temp;
    if (!e) {
        SIPAUTH_resetState(state);
        SIPAUTH_resetNonceCount(state);
    }
    SipAuthContext* ctx = authContext();
    const std::string body = bodyText(req);
    if (ctx && SIPAUTH_handleChallenge(rsp, ctx, state, body.c_str())) {
        SipMsg* copy = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
        SipMsg_copy(copy, req);
        // The retry is a new request and needs the next CSeq number. If the challenged request and
        // the counter were at 7, it goes out as 8, and the entry is moved to 8 so that the
        // response finds it.
        ++d->localCSeq;
        if (SipHdrSlot* cs = SipMsg_getHeader(copy, SIPHDR_CSEQ)) cs->cseq.number = uint32_t(d->localCSeq);
        if (e) e->cseq = uint32_t(d->localCSeq);
        // Credentials from the previous attempt must go before the new ones are added, or the peer
        // would get both.
        SipMsg_clearMultiHeader(copy, SIPHDR_AUTHORIZATION);
        SipMsg_clearMultiHeader(copy, SIPHDR_PROXY_AUTHORIZATION);
        SIPAUTH_Msg_addAuth(copy, &state->header);
        // Kept so that SIPDIALOG_addCredentials() can sign later requests without waiting for
        // another challenge.
        SipMsg_copy(&d->challenge, rsp);
        d->authenticating = 1;
        // The old Via belongs to the finished transaction, so it is removed before SIPUA_addVia()
        // supplies a new one.
        SipMsg_clearMultiHeader(copy, SIPHDR_VIA);
        NetAddr self;
        SIPDIALOG_getSelfAddr(d, &self);
        if (!SIPUA_addVia(copy, nullptr, &self)) {
            fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) Failed to initialize Via", SIPDIALOG_IDS(d));
            // Replaces the 401 or 407, so a failed INVITE is reported as an internal error in the
            // rejection below.
            SipReason_set(&reason, SIP_REASON_GENERAL, 500, "Internal error");
        } else {
            // The branch is read from the outgoing copy, while the stripping is done on the
            // dialog's stored INVITE. The message about to be sent therefore keeps its Via and
            // credentials, and the stored one holds none that could go stale.
            if (method == SIPMETHOD_INVITE) {
                const SipHdrSlot* via = SipMsg_getHeaderAt(copy, SIPHDR_VIA, 0);
                const char* branch =
                    via ? SipParams_getValue(&via->via.params, &copy->pool, "branch", SIP_PARAM_MODE_NOCASE) : nullptr;
                SIPDIALOG_setInviteBranch(d, branch);
                SipMsg_copy(&d->invite, copy);
                SipMsg_clearMultiHeader(&d->invite, SIPHDR_VIA);
                SipMsg_clearMultiHeader(&d->invite, SIPHDR_AUTHORIZATION);
                SipMsg_clearMultiHeader(&d->invite, SIPHDR_PROXY_AUTHORIZATION);
            }
            // Keeps the low 15 bits, so the cookie is never negative: 0x12345 becomes 0x2345.
            const int cookie = int(uint32_t(c->iUserRef) & 0x7fffu);
            SIPDIALOG_sendRequest(task, d, copy, cookie);
            SipReason_init(&reason);
        }
        g_free(copy);
    } else {
        // Reached when there is no context as well as when the challenge cannot be answered.
        // Freeing the slot here matters because no retry will follow whose response could release
        // it.
        if (e) {
            e->inUse = 0;
            SIPAUTH_resetState(&e->state);
        }
        fsm_log(d->log, FSM_LOG_ERROR,
                "SipDialog(ui=%d,s=%d) Failed to authenticate call - SIPAUTH_lctx_401/407 failed", SIPDIALOG_IDS(d));
        const int st = SIPDIALOG_stateOf(d);
        // An INVITE still under way is cancelled. A refused REFER ends only the transfer, so the
        // dialog stays up. Other failures send BYE, except when the challenged request was itself
        // the BYE being sent, which would otherwise be repeated.
        if (st == SIPDIALOG_ST_INVITE_SENT || st == SIPDIALOG_ST_RECVD_PROV) {
            SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_SESSION);
            SIPDIALOG_sendCancel(task, d);
        } else if (method == SIPMETHOD_REFER) {
            SIPDIALOG_sendReason(task, d, SIPUA_Refer_Rej, SIP_REASON_NONE, reason.status, reason.text);
        } else if (method != SIPMETHOD_BYE || st != SIPDIALOG_ST_BYE_SENT) {
            SIPDIALOG_sendBye(task, d, nullptr);
            SIPDIALOG_processSaved(task);
        }
        // Changed only after the REFER rejection has used the status and text. Both survive into
        // the INVITE rejection below; just the kind differs.
        reason.kind = SIP_REASON_BAD_MESSAGE;
    }
    // Only a failed INVITE rejects the call toward the stack and then posts the terminate message
    // to this task.
    if (SipReason_isSet(&reason) && method == SIPMETHOD_INVITE) {
        SIPDIALOG_sendInviteRejToStack(task, d, d->call, reason, "", 0, 0);
        sipspecies::selfMsg(task, SIPUA_Terminate);
    }
}
