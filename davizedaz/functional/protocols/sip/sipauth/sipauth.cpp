/*
 * Answers the authentication challenges of SIP responses and keeps the accepted answer.
 * SIPAUTH_handleChallenge picks a scheme while the context is idle and afterwards stays with it;
 * the Digest answer is built here, NTLM and Kerberos go through sipauth_ functions. The answer is
 * left in state->header, from where SIPAUTH_Msg_addAuth copies it into a message, and
 * SIPAUTH_handleResponse then marks it accepted. SipAuthContext holds credentials and gState,
 * while SipAuthState holds mode, step and nonce count of one attempt. SIPAUTH_init must run before
 * SIPAUTH_setCredentials, which makes the context idle.
 */
#include <glib.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "sip/sipauth.h"
#include "sip/sipshared.h"
#include "sip/siputil.h"
#include "sipauthint.h"

#define SIPAUTH_WARNING() g_log("SIP", G_LOG_LEVEL_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipauth", __LINE__)
#define SIPAUTH_DEBUG(...) g_log("SIP", G_LOG_LEVEL_DEBUG, __VA_ARGS__)

namespace {

// Consecutive stale restarts of one request before it is given up.
constexpr int kMaxStaleRestarts = 4;
// Turns of the scheme choice in one challenge: each of the three schemes twice.
constexpr int kMaxSchemeTurns = 6;
constexpr size_t kUserQuotedMax = 127;
constexpr size_t kLookupRealmMax = 64;
constexpr size_t kQopMax = 30;

// Null means a random cnonce for each Digest answer; otherwise it points to gFixedCnonceBuf, which
// has room for 64 characters.
const char* gFixedCnonce = nullptr;
char gFixedCnonceBuf[65];

void copyText(char* dst, size_t size, const char* src) {
    if (!size) return;
    if (!src) src = "";
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// One leading and one trailing double quote removed; false when the result
// does not fit (out is then cut).
bool unquote(const char* value, char* out, size_t size) {
    if (!value) value = "";
    size_t n = strlen(value);
    if (n && value[0] == '"') ++value, --n;
    if (n && value[n - 1] == '"') --n;
    // The terminating zero needs a byte too: 31 characters fit a buffer of 32, but 32 do not. size
    // must be at least 1, or size - 1 wraps round.
    bool fits = n < size;
    if (!fits) n = size - 1;
    memcpy(out, value, n);
    out[n] = '\0';
    return fits;
}

struct DigestAlgorithm {
    const char* name;
    const EVP_MD* (*md)();
    bool sess;
};

const DigestAlgorithm kAlgorithms[] = {
    {"MD5", EVP_md5, false},
    {"MD5-sess", EVP_md5, true},
    {"SHA-256", EVP_sha256, false},
    {"SHA-256-sess", EVP_sha256, true},
    {"SHA-512-256", EVP_sha512_256, false},
    {"SHA-512-256-sess", EVP_sha512_256, true},
};

const DigestAlgorithm* findAlgorithm(const char* name) {
    for (const DigestAlgorithm& a : kAlgorithms)
        if (g_ascii_strcasecmp(a.name, name) == 0) return &a;
    return nullptr;
}

// Indexed by gState, so the order has to follow the SIPAUTH_G_ values; entry 0 is the state of a
// context that was only zeroed.
const char* const kGStateNames[] = {"CLEARED",          "IDLE",           "NTLM_RUNNING",
                                    "NTLM_ESTABLISHED", "DIGEST_RUNNING", "DIGEST_ACCEPTED",
                                    "KERBEROS_RUNNING", "KERBEROS_OTHER"};

void setGState(SipAuthContext* ctx, int state) { sipauth_setGState(ctx, state); }
void clearHeader(SipAuthHeader* h) { sipauth_clearHeader(h); }
void copyHeader(SipAuthHeader* dst, const SipAuthHeader* src) { sipauth_copyHeader(dst, src); }

const SipHdrAuth* challengeAt(const SipMsg* msg, int id, int index) {
    const SipHdrSlot* s = SipMsg_getHeaderAt(msg, id, uint32_t(index));
    return s ? &s->auth : nullptr;
}

bool schemeIs(const SipHdrAuth* h, const char* scheme) {
    return h && (h->flags & 1) && h->scheme && g_ascii_strcasecmp(h->scheme, scheme) == 0;
}

const char* paramOf(const SipHdrAuth* h, const SipMsg* msg, const char* name) {
    return SipParams_getValue(&h->params, &msg->pool, name, SIP_PARAM_MODE_NOCASE);
}

// A Digest challenge we can answer: its algorithm (none means MD5) is known.
bool digestUsable(const SipHdrAuth* h, const SipMsg* msg) {
    const char* alg = paramOf(h, msg, "algorithm");
    if (!alg) return true;
    char name[32];
    // unquote fails for names of 32 or more characters, so a cut name is never looked up.
    if (unquote(alg, name, sizeof name) && findAlgorithm(name)) return true;
    g_log("SIP", G_LOG_LEVEL_INFO, "SIPAUTH: Digest challenge with unsupported algorithm skipped");
    return false;
}

// The first challenge of a scheme, WWW-Authenticate before Proxy-Authenticate.
bool findScheme(const SipMsg* msg, const char* scheme, int* hdrId, int* index) {
    for (int id : {SIPHDR_WWW_AUTHENTICATE, SIPHDR_PROXY_AUTHENTICATE}) {
        uint32_t n = SipMsg_numHeaders(msg, id);
        for (uint32_t i = 0; i < n; ++i) {
            const SipHdrAuth* h = challengeAt(msg, id, int(i));
            if (!schemeIs(h, scheme)) continue;
            if (strcmp(scheme, "Digest") == 0 && !digestUsable(h, msg)) continue;
            *hdrId = id;
            *index = int(i);
            return true;
        }
    }
    return false;
}

const SipAuthCredential* credentialFor(const SipAuthContext* ctx, const char* realm) {
    for (const SipAuthCredential& c : ctx->credentials)
        if (c.inUse && strcmp(c.realm, realm) == 0) return &c;
    return nullptr;
}

// Slot 0 is the default for realms without a slot of their own. The texts come from
// ctx->credentials, which SIPAUTH_copyCredentials fills, and not from ctx->user, which
// SIPAUTH_setCredentials fills.
const char* usernameForRealm(const SipAuthContext* ctx, const char* realm) {
    const SipAuthCredential* c = credentialFor(ctx, realm);
    return c ? c->user : ctx->credentials[0].user;
}

const char* passwordForRealm(const SipAuthContext* ctx, const char* realm) {
    const SipAuthCredential* c = credentialFor(ctx, realm);
    return c ? c->password : ctx->credentials[0].password;
}

// Hash of the parts joined by ':' as lower-case hexadecimal.
bool hashHex(const EVP_MD* md, const char* const* parts, int count, char* out, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    bool ok = c && EVP_DigestInit_ex(c, md, nullptr) == 1;
    for (int i = 0; ok && i < count; ++i) {
        if (i) ok = EVP_DigestUpdate(c, ":", 1) == 1;
        if (ok) ok = EVP_DigestUpdate(c, parts[i], strlen(parts[i])) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(c, digest, &len) == 1;
    EVP_MD_CTX_free(c);
    // Two hexadecimal digits per byte and the terminating zero: MD5 with 16 bytes needs 33,
    // SHA-256 with 32 bytes needs 65.
    if (!ok || size < 2 * size_t(len) + 1) return false;
    SIP_hexEncode(digest, int(len), out, size);
    OPENSSL_cleanse(digest, sizeof digest);
    return true;
}

bool addParam(SipAuthHeader* h, const char* name, const char* value) {
    return SipParams_add(&h->hdr.params, name, value, &h->pool) != nullptr;
}

// The qop to answer: "auth-int" for exactly "auth,auth-int"; else "auth"
// when the list offers it, "auth-int" when that is all it offers; anything
// else is kept as it stands (and answered without qop).
void chooseQop(const char* offered, char* out, size_t size) {
    // Compared as a whole, so order and spacing count: "auth,auth-int" gives "auth-int", but
    // "auth-int,auth" and "auth, auth-int" go through the loop and give "auth".
    if (strcmp(offered, "auth,auth-int") == 0) return copyText(out, size, "auth-int");
    bool auth = false, authInt = false;
    const char* p = offered;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        const char* start = p;
        while (*p && *p != ',' && *p != ' ' && *p != '\t') ++p;
        // Length and text must both fit, or "auth" would also match the start of "auth-int".
        size_t n = size_t(p - start);
        if (n == 4 && strncmp(start, "auth", 4) == 0) auth = true;
        if (n == 8 && strncmp(start, "auth-int", 8) == 0) authInt = true;
    }
    if (auth)
        copyText(out, size, "auth");
    else if (authInt)
        copyText(out, size, "auth-int");
    else
        copyText(out, size, offered);
}

// Fills the state's header with the Digest answer to challenge (hdrId, index).
// False when the challenge cannot be answered.
bool buildDigest(const SipMsg* msg, SipAuthContext* ctx, SipAuthState* state, int hdrId, int index, const char* body) {
    SipAuthHeader* h = &state->header;
    clearHeader(h);
    const SipHdrSlot* cseq = SipMsg_getHeader(msg, SIPHDR_CSEQ);
    const SipHdrAuth* ch = challengeAt(msg, hdrId, index);
    if (!cseq || !ch) {
        SIPAUTH_WARNING();
        return true;
    }
    const char* nonce = paramOf(ch, msg, "nonce");
    const char* realm = paramOf(ch, msg, "realm");
    if (!nonce) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "SIPAUTH warning: did not find nonce for Digest authentication");
        return false;
    }
    if (!realm) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "SIPAUTH error: did not find realm for Digest authentication");
        return false;
    }
    const char* opaque = paramOf(ch, msg, "opaque");
    const char* qop = paramOf(ch, msg, "qop");
    const char* algorithm = paramOf(ch, msg, "algorithm");
    char qopText[SIPAUTH_MAX_VALUE + 1];
    char algText[sizeof ctx->algorithm];
    // The values are checked before the header is filled. nonce and realm are kept in ctx without
    // quotes; opaque is only echoed with its quotes, hence the limit of two more characters. A
    // missing qop is null here and leaves qopText empty.
    if (!unquote(nonce, ctx->nonce, sizeof ctx->nonce) || !unquote(realm, ctx->realm, sizeof ctx->realm) ||
        (opaque && strlen(opaque) > SIPAUTH_MAX_VALUE + 2) || !unquote(qop, qopText, sizeof qopText)) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "SIPAUTH warning: Digest challenge value longer than %d characters",
              SIPAUTH_MAX_VALUE);
        ctx->nonce[0] = ctx->realm[0] = '\0';
        return false;
    }
    if (!algorithm)
        copyText(algText, sizeof algText, "MD5");
    else if (!unquote(algorithm, algText, sizeof algText) || !findAlgorithm(algText)) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "SIPAUTH warning: unsupported Digest algorithm not answered");
        return false;
    }
    // Copied only after the check, because SIPAUTH_digestResponse looks the name up again from
    // ctx.
    copyText(ctx->algorithm, sizeof ctx->algorithm, algText);

    h->eType = hdrId == SIPHDR_WWW_AUTHENTICATE ? SIPHDR_AUTHORIZATION : SIPHDR_PROXY_AUTHORIZATION;
    h->hdr.flags = 1;
    h->hdr.scheme = StrPool_addString(&h->pool, "Digest");

    // This realm selects the credential slot and goes into the hash. A raw value shorter than two
    // characters cannot be a quoted text, so "default" takes its place; a value of just two quotes
    // gives an empty realm.
    char lookupRealm[kLookupRealmMax + 1];
    if (strlen(realm) < 2)
        copyText(lookupRealm, sizeof lookupRealm, "default");
    else
        unquote(realm, lookupRealm, sizeof lookupRealm);

    addParam(h, "nonce", nonce);
    addParam(h, "realm", realm);
    if (qop) {
        char chosen[kQopMax + 1];
        chooseQop(qopText, chosen, sizeof chosen);
        // Has to be in ctx before SIPAUTH_digestResponse runs, which chooses the hash formula by
        // ctx->qop.
        copyText(ctx->qop, sizeof ctx->qop, chosen);
        if (ctx->qop[0]) addParam(h, "qop", ctx->qop);
    } else {
        ctx->qop[0] = '\0';
    }
    if (opaque) addParam(h, "opaque", opaque);

    // The quoted text is cut at kUserQuotedMax characters.
    std::string user = std::string("\"") + usernameForRealm(ctx, lookupRealm) + "\"";
    if (user.size() > kUserQuotedMax) user.resize(kUserQuotedMax);
    addParam(h, "username", user.c_str());

    // The same text is hashed and sent as uri: "sip:" and the host of the From header, so host pbx
    // gives "sip:pbx". Without a usable From host it stays "sip:".
    char uri[300] = "sip:";
    const SipHdrSlot* from = SipMsg_getHeader(msg, SIPHDR_FROM);
    if (from && (from->flags & 1) && from->nameAddr.nameAddr.url.host)
        copyText(uri + 4, sizeof uri - 4, from->nameAddr.nameAddr.url.host);
    char quoted[sizeof uri + 2];
    snprintf(quoted, sizeof quoted, "\"%s\"", uri);
    addParam(h, "uri", quoted);

    char response[2 * EVP_MAX_MD_SIZE + 1];
    // Also makes a new ctx->cnonce and advances state->nonceCount, so nc and cnonce may be added
    // only after this call.
    if (!SIPAUTH_digestResponse(ctx, cseq->cseq.method ? cseq->cseq.method : "", uri, body, lookupRealm,
                                state->nonceCount, response, sizeof response)) {
        clearHeader(h);
        return false;
    }
    char quotedResponse[sizeof response + 2];
    snprintf(quotedResponse, sizeof quotedResponse, "\"%s\"", response);
    addParam(h, "response", quotedResponse);
    OPENSSL_cleanse(response, sizeof response);
    OPENSSL_cleanse(quotedResponse, sizeof quotedResponse);
    addParam(h, "algorithm", ctx->algorithm);
    if (qopText[0]) {
        addParam(h, "nc", state->nonceCount);
        char cnonce[sizeof ctx->cnonce + 2];
        snprintf(cnonce, sizeof cnonce, "\"%s\"", ctx->cnonce);
        addParam(h, "cnonce", cnonce);
    }
    // One test for the additions above, whose single results are ignored. A header that lost text
    // is cleared, so it cannot be sent half filled.
    if (StrPool_overflowed(&h->pool)) {
        SIPAUTH_WARNING();
        clearHeader(h);
        return false;
    }
    SIPAUTH_DEBUG("SIPAUTH: Digest answer built (realm %s, algorithm %s, qop %s, nc %s)", ctx->realm, ctx->algorithm,
                  ctx->qop, state->nonceCount);
    return true;
}

// One Digest leg; a stale challenge after our answer starts over with its nonce.
bool digestStep(const SipMsg* msg, SipAuthContext* ctx, SipAuthState* state, int hdrId, int index, const char* body,
                int* staleRestarts) {
    // A stale challenge means that the nonce was too old, not that the password was wrong, so the
    // state goes back to step NONE and the switch below builds an answer from the new nonce. Four
    // restarts in a row are allowed; the fifth leaves the step at ANSWERED and fails below.
    if (state->step == SIPAUTH_STEP_ANSWERED && SIPAUTH_isStale(msg)) {
        if (++*staleRestarts > kMaxStaleRestarts) {
            g_log("SIP", G_LOG_LEVEL_WARNING, "SIPAUTH: too many stale Digest challenges, giving up");
        } else {
            SIPAUTH_resetState(state);
        }
    }
    switch (state->step) {
    case SIPAUTH_STEP_NONE:
    case SIPAUTH_STEP_DONE:
        // DONE comes here too, as a new challenge after an accepted answer begins a new one.
        // nonceCount is outside the reset and goes on counting.
        SIPAUTH_resetState(state);
        if (!buildDigest(msg, ctx, state, hdrId, index, body)) {
            SIPAUTH_resetState(state);
            return false;
        }
        state->step = SIPAUTH_STEP_ANSWERED;
        state->eMode = SIPAUTH_MODE_DIGEST;
        return true;
    case SIPAUTH_STEP_ANSWERED:
        // The answer was refused, or went stale too often. Step NONE lets a later challenge start
        // afresh, and false tells the caller that there is nothing to send now.
        state->step = SIPAUTH_STEP_NONE;
        state->eMode = SIPAUTH_MODE_DIGEST;
        *staleRestarts = 0;
        return false;
    default: SIPAUTH_WARNING(); return false;
    }
}

bool ntlmStep(const SipMsg* m, SipAuthContext* c, SipAuthState* st, int id, int i) {
    return sipauth_ntlmStep(m, c, st, id, i);
}

bool kerberosBuild(const SipMsg* m, SipAuthContext* c, SipAuthState* st, int id, int i) {
    return sipauth_kerberosBuild(m, c, st, id, i);
}

// A Kerberos token is answered once; a new challenge after it ends the attempt.
bool kerberosStep(const SipMsg* m, SipAuthContext* c, SipAuthState* st, int id, int i) {
    switch (st->step) {
    case SIPAUTH_STEP_NONE:
        if (!kerberosBuild(m, c, st, id, i)) return false;
        SIPAUTH_clearSignature(c);
        st->eMode = SIPAUTH_MODE_KERBEROS;
        st->step = SIPAUTH_STEP_ANSWERED;
        return true;
    case SIPAUTH_STEP_ANSWERED:
        st->eMode = SIPAUTH_MODE_KERBEROS;
        st->step = SIPAUTH_STEP_NONE;
        return false;
    default: return false;
    }
}

}  // namespace

void sipauth_setGState(SipAuthContext* ctx, int state) {
    if (ctx->gState == state) return;
    SIPAUTH_DEBUG("SIPAUTH: gState %s -> %s", SipAuthGState_name(ctx->gState), SipAuthGState_name(state));
    ctx->gState = state;
}

void sipauth_clearHeader(SipAuthHeader* h) {
    h->eType = SIPAUTH_TYPE_NONE;
    // The pool works on the header's own aPoolBuf. Texts added before are dropped, so scheme and
    // params, which refer to them, are emptied as well.
    SipPool_init(&h->pool, h->aPoolBuf, sizeof h->aPoolBuf, SIP_MAX_PARAMS, 0);
    h->hdr.flags = 0;
    h->hdr.scheme = nullptr;
    SipParams_clear(&h->hdr.params);
}

// dst and src must be different headers: dst is cleared first, which would empty the source as
// well.
void sipauth_copyHeader(SipAuthHeader* dst, const SipAuthHeader* src) {
    sipauth_clearHeader(dst);
    dst->eType = src->eType;
    SipHdr_copyAuth(&dst->hdr, &dst->pool, &src->hdr, &src->pool);
}

const char* SipAuthGState_name(int state) {
    return state >= 0 && state < int(G_N_ELEMENTS(kGStateNames)) ? kGStateNames[state] : "UNKNOWN";
}

// The text is copied, so the caller need not keep it. It holds for every context until a null
// cnonce turns random values back on; texts longer than 64 characters are cut.
void sipauth_setFixedCnonce(const char* cnonce) {
    if (cnonce) copyText(gFixedCnonceBuf, sizeof gFixedCnonceBuf, cnonce);
    gFixedCnonce = cnonce ? gFixedCnonceBuf : nullptr;
}

// Adds one to the hexadecimal text in place and keeps its width. Trailing f digits are passed
// over, the digit before them goes up by one and the passed ones become 0: "00000009" gives
// "0000000a", "000000ff" gives "00000100". A text that is empty or all f starts again at
// "00000001", so the result is never zero.
void sipauth_advanceNonceCount(char nc[SIPAUTH_NONCE_COUNT_SIZE]) {
    size_t n = strnlen(nc, SIPAUTH_NONCE_COUNT_SIZE - 1);
    int i = int(n) - 1;
    while (i >= 0 && (nc[i] == 'f' || nc[i] == 'F')) --i;
    if (i < 0) {
        copyText(nc, SIPAUTH_NONCE_COUNT_SIZE, "00000001");
        return;
    }
    char c = nc[i];
    nc[i] = c == '9' ? 'a' : (c >= '0' && c < '9') || (c >= 'a' && c < 'f') ? char(c + 1) : '1';
    for (size_t k = size_t(i) + 1; k < n; ++k) nc[k] = '0';
}

void SIPAUTH_newCnonce(SipAuthContext* ctx) {
    if (gFixedCnonce) {
        copyText(ctx->cnonce, sizeof ctx->cnonce, gFixedCnonce);
        return;
    }
    KqBigNum r;
    // 264 random bits fill 33 bytes, of which the first 16 are used: 32 hexadecimal digits and the
    // terminating zero make the 33 passed to SIP_hexEncode.
    KQBIGNUM_setRandom(&r, 264);
    uint8_t bytes[33];
    KQBIGNUM_UINtoBytes(&r, bytes, 0, 264);
    SIP_hexEncode(bytes, 16, ctx->cnonce, 33);
}

bool SIPAUTH_digestAlgorithmKnown(const char* name) { return name && findAlgorithm(name); }

bool SIPAUTH_digestResponse(SipAuthContext* ctx, const char* method, const char* uri, const char* body,
                            const char* realm, char nonceCount[SIPAUTH_NONCE_COUNT_SIZE], char* out, size_t outSize) {
    // Algorithm and buffer size are tested before anything changes. From SIPAUTH_newCnonce on,
    // ctx->cnonce and nonceCount have new values even when a later hash fails.
    const DigestAlgorithm* alg = findAlgorithm(ctx->algorithm[0] ? ctx->algorithm : "MD5");
    if (!alg || !out) return false;
    const EVP_MD* md = alg->md();
    if (outSize < 2 * size_t(EVP_MD_get_size(md)) + 1) return false;
    bool auth = strcmp(ctx->qop, "auth") == 0;
    bool authInt = strcmp(ctx->qop, "auth-int") == 0;
    SIPAUTH_newCnonce(ctx);
    sipauth_advanceNonceCount(nonceCount);
    if (!body) body = "";

    char ha1[2 * EVP_MAX_MD_SIZE + 1], ha2[sizeof ha1], bodyHash[sizeof ha1];
    const char* p1[] = {usernameForRealm(ctx, realm), realm, passwordForRealm(ctx, realm)};
    bool ok = hashHex(md, p1, 3, ha1, sizeof ha1);
    if (ok && alg->sess) {
        char first[sizeof ha1];
        memcpy(first, ha1, sizeof ha1);
        const char* ps[] = {first, ctx->nonce, ctx->cnonce};
        ok = hashHex(md, ps, 3, ha1, sizeof ha1);
        OPENSSL_cleanse(first, sizeof first);
    }
    // auth-int covers the message body: its hash becomes a third part after method and uri. A null
    // body counts as empty.
    if (ok && authInt) {
        const char* pb[] = {body};
        ok = hashHex(md, pb, 1, bodyHash, sizeof bodyHash);
        const char* p2[] = {method, uri, bodyHash};
        ok = ok && hashHex(md, p2, 3, ha2, sizeof ha2);
    } else if (ok) {
        const char* p2[] = {method, uri};
        ok = hashHex(md, p2, 2, ha2, sizeof ha2);
    }
    char nonce[sizeof ctx->nonce + sizeof ctx->cnonce];
    copyText(nonce, sizeof nonce, ctx->nonce);
    // Only the hashed nonce gets the cnonce appended; the nonce parameter is sent unchanged. The
    // buffer has the size of both fields together, so 64 characters and a cnonce of 32 fit as 96.
    if (ctx->bNonce64Quirk && strlen(ctx->nonce) == 64) strcat(nonce, ctx->cnonce);
    if (ok) {
        // With one of these qop values, count, cnonce and qop enter the hash; otherwise, also for
        // a qop of another name, the short form of three parts is used.
        if (auth || authInt) {
            const char* p[] = {ha1, nonce, nonceCount, ctx->cnonce, ctx->qop, ha2};
            ok = hashHex(md, p, 6, out, outSize);
        } else {
            const char* p[] = {ha1, nonce, ha2};
            ok = hashHex(md, p, 3, out, outSize);
        }
    }
    // ha1 can stand in for the password in later hashes, so it is wiped like one.
    OPENSSL_cleanse(ha1, sizeof ha1);
    return ok;
}

// Reads ctx before clearing it, so the memory must be zeroed or come from an earlier init.
// Credentials, quirk flag and stored signature are lost.
void SIPAUTH_init(SipAuthContext* ctx) {
    // A zeroed record holds handle 0/0, which is not "none held": only a
    // handle an earlier init or handshake set is deleted.
    if (ctx->gState != 0 || ctx->ntlm.hContext[0] != 0 || ctx->ntlm.hContext[1] != 0) SSPI_deleteContext(&ctx->ntlm);
    memset(ctx, 0, sizeof *ctx);
    ctx->ntlm.hContext[0] = ctx->ntlm.hContext[1] = -1;
    clearHeader(&ctx->signature);
    ctx->signatureType = SIPAUTH_TYPE_NONE;
}

void SIPAUTH_setServerQuirks(SipAuthContext* ctx, const SipServerQuirks* quirks) {
    if (!ctx) return;
    ctx->bNonce64Quirk = quirks && quirks->words[SIP_QUIRK_NONCE64_CNONCE] != 0 ? 1 : 0;
}

void SIPAUTH_copyCredentials(SipAuthContext* ctx, const SipAuthCredential creds[SIPAUTH_NUM_CREDENTIALS]) {
    if (!ctx || !creds) return;
    for (int i = 0; i < SIPAUTH_NUM_CREDENTIALS; ++i) {
        SipAuthCredential& c = ctx->credentials[i];
        c.inUse = creds[i].inUse;
        copyText(c.user, sizeof c.user, creds[i].user);
        copyText(c.password, sizeof c.password, creds[i].password);
        copyText(c.realm, sizeof c.realm, creds[i].realm);
    }
}

void SIPAUTH_setCredentials(SipAuthContext* ctx, const char* user, const char* domain, const char* password,
                            const char* workstation) {
    if (!ctx) {
        SIPAUTH_WARNING();
        return;
    }
    // Must come before NTLM_setCredentials, which sets the handle to -1 without deleting it; the
    // old security context would be lost otherwise.
    SSPI_deleteContext(&ctx->ntlm);
    NTLM_setCredentials(&ctx->ntlm, user ? user : "", password ? password : "", domain ? domain : "",
                        workstation ? workstation : "");
    KERBEROS_setCredentials(&ctx->kerberos, user ? user : "", password ? password : "", domain ? domain : "");
    copyText(ctx->user, sizeof ctx->user, user);
    copyText(ctx->password, sizeof ctx->password, password);
    copyText(ctx->cnonce, sizeof ctx->cnonce, "00000000");
    setGState(ctx, SIPAUTH_G_IDLE);
    clearHeader(&ctx->signature);
    ctx->signatureType = SIPAUTH_TYPE_NONE;
}

// Leaves nonceCount and staleRestarts alone: digestStep calls this on each stale restart, and its
// limit would never be reached if the counter went back to 0 too.
void SIPAUTH_resetState(SipAuthState* state) {
    state->eMode = SIPAUTH_MODE_NONE;
    state->step = SIPAUTH_STEP_NONE;
    clearHeader(&state->header);
}

// SIPAUTH_digestResponse advances the count before it is used, so the first answer after this
// carries "00000001".
void SIPAUTH_resetNonceCount(SipAuthState* state) {
    copyText(state->nonceCount, sizeof state->nonceCount, "00000000");
    state->staleRestarts = 0;
}

bool SIPAUTH_isDigest(const SipAuthState* state) { return state->eMode == SIPAUTH_MODE_DIGEST; }

// Looks only at the first challenge header of the kind that fits the status code. The value must
// begin with true, in upper or lower case.
bool SIPAUTH_isStale(const SipMsg* response) {
    if (SipMsg_isRequest(response)) return false;
    int id;
    switch (SipMsg_getStatusCode(response)) {
    case 401: id = SIPHDR_WWW_AUTHENTICATE; break;
    case 407: id = SIPHDR_PROXY_AUTHENTICATE; break;
    default: return false;
    }
    const SipHdrAuth* h = challengeAt(response, id, 0);
    const char* stale = h ? paramOf(h, response, "stale") : nullptr;
    return stale && strlen(stale) >= 2 && g_ascii_strncasecmp(stale, "TRUE", 4) == 0;
}

// Within one header id Kerberos goes before NTLM and NTLM before Digest. triedLast is left out,
// and Kerberos is considered only on the first turn, so with all three present the turns begin
// Kerberos, NTLM, Digest, NTLM. Proxy-Authenticate is looked at only when WWW-Authenticate gives
// nothing.
int SIPAUTH_pickScheme(const SipMsg* msg, int triedLast, int* hdrId, int* index) {
    for (int id : {SIPHDR_WWW_AUTHENTICATE, SIPHDR_PROXY_AUTHENTICATE}) {
        int result = SIPAUTH_MODE_NONE, at = 0;
        uint32_t n = SipMsg_numHeaders(msg, id);
        for (uint32_t i = 0; i < n; ++i) {
            const SipHdrAuth* h = challengeAt(msg, id, int(i));
            if (schemeIs(h, "Digest") && triedLast != SIPAUTH_MODE_DIGEST) {
                if (result == SIPAUTH_MODE_NONE && digestUsable(h, msg)) result = SIPAUTH_MODE_DIGEST, at = int(i);
            } else if (schemeIs(h, "NTLM") && triedLast != SIPAUTH_MODE_NTLM) {
                if (result == SIPAUTH_MODE_NONE || result == SIPAUTH_MODE_DIGEST)
                    result = SIPAUTH_MODE_NTLM, at = int(i);
            } else if (schemeIs(h, "Kerberos") && triedLast == SIPAUTH_MODE_NONE) {
                result = SIPAUTH_MODE_KERBEROS, at = int(i);
            }
        }
        if (result != SIPAUTH_MODE_NONE) {
            *hdrId = id;
            *index = at;
            return result;
        }
    }
    return SIPAUTH_MODE_NONE;
}

// Builds the next answer into state->header. An idle context tries the offered schemes in turn; a
// running one keeps to its scheme, and a failure there makes it idle again, so the next challenge
// can choose another. body is used for Digest auth-int only.
bool SIPAUTH_handleChallenge(const SipMsg* msg, SipAuthContext* ctx, SipAuthState* state, const char* body) {
    if (!msg || !ctx || !state) {
        SIPAUTH_WARNING();
        return false;
    }
    int hdrId = 0, index = 0;
    if (ctx->gState == SIPAUTH_G_IDLE) {
        // Two failing schemes would hand the turn to each other for ever: a
        // scheme gets a second turn (its state may have moved on), no more.
        int tried = SIPAUTH_MODE_NONE;
        for (int turn = 0;; ++turn) {
            if (turn == kMaxSchemeTurns) {
                g_log("SIP", G_LOG_LEVEL_WARNING, "SIPAUTH: no scheme of the challenge could be answered");
                return false;
            }
            int scheme = SIPAUTH_pickScheme(msg, tried, &hdrId, &index);
            switch (scheme) {
            case SIPAUTH_MODE_NTLM:
                if (ntlmStep(msg, ctx, state, hdrId, index)) {
                    setGState(ctx, SIPAUTH_G_NTLM_RUNNING);
                    return true;
                }
                break;
            case SIPAUTH_MODE_DIGEST:
                if (digestStep(msg, ctx, state, hdrId, index, body, &state->staleRestarts)) {
                    setGState(ctx, SIPAUTH_G_DIGEST_RUNNING);
                    return true;
                }
                break;
            case SIPAUTH_MODE_KERBEROS:
                if (state->step == SIPAUTH_STEP_NONE) {
                    if (kerberosBuild(msg, ctx, state, hdrId, index)) {
                        SIPAUTH_clearSignature(ctx);
                        state->eMode = SIPAUTH_MODE_KERBEROS;
                        state->step = SIPAUTH_STEP_ANSWERED;
                        setGState(ctx, SIPAUTH_G_KERBEROS_RUNNING);
                        return true;
                    }
                } else if (state->step == SIPAUTH_STEP_ANSWERED) {
                    // The token was already refused. Step NONE is needed for the next turn: NTLM
                    // would abort on a step ANSWERED that belongs to another mode, and Digest
                    // would take it for its own refused answer.
                    state->eMode = SIPAUTH_MODE_KERBEROS;
                    state->step = SIPAUTH_STEP_NONE;
                }
                break;
            default: return false;
            }
            tried = scheme;
        }
    }
    bool ok = false;
    switch (ctx->gState) {
    case SIPAUTH_G_DIGEST_RUNNING:
    case SIPAUTH_G_DIGEST_ACCEPTED:
        ok = findScheme(msg, "Digest", &hdrId, &index) &&
             digestStep(msg, ctx, state, hdrId, index, body, &state->staleRestarts);
        break;
    case SIPAUTH_G_KERBEROS_RUNNING:
    case SIPAUTH_G_KERBEROS_OTHER:
        ok = findScheme(msg, "Kerberos", &hdrId, &index) && kerberosStep(msg, ctx, state, hdrId, index);
        break;
    case SIPAUTH_G_NTLM_RUNNING:
    case SIPAUTH_G_NTLM_ESTABLISHED:
        ok = findScheme(msg, "NTLM", &hdrId, &index) && ntlmStep(msg, ctx, state, hdrId, index);
        break;
    default: setGState(ctx, SIPAUTH_G_IDLE); return false;
    }
    if (!ok) setGState(ctx, SIPAUTH_G_IDLE);
    return ok;
}

// Returns 1 when the header was added, 0 when there is nothing to add or the type is unknown, and
// -1 when the message has no room, with bOverflow set as well.
int SIPAUTH_Msg_addAuth(SipMsg* msg, const SipAuthHeader* header) {
    switch (header->eType) {
    case SIPAUTH_TYPE_NONE: return 0;
    case SIPHDR_WWW_AUTHENTICATE:
    case SIPHDR_PROXY_AUTHENTICATE:
    case SIPHDR_AUTHORIZATION:
    case SIPHDR_PROXY_AUTHORIZATION: {
        int i = SipMsg_addMultiHeader(msg, header->eType);
        if (i < 0) {
            msg->bOverflow = 1;
            return -1;
        }
        SipHdrSlot* slot = SipMsg_getHeaderAt(msg, header->eType, uint32_t(i));
        SipHdr_copyAuth(&slot->auth, &msg->pool, &header->hdr, &header->pool);
        break;
    }
    case SIPHDR_AUTHENTICATION_INFO: {
        SipHdrSlot* slot = SipMsg_getHeader(msg, SIPHDR_AUTHENTICATION_INFO);
        if (!slot) slot = SipMsg_addHeader(msg, SIPHDR_AUTHENTICATION_INFO);
        if (!slot) {
            msg->bOverflow = 1;
            return -1;
        }
        SipHdr_copyAuth(&slot->auth, &msg->pool, &header->hdr, &header->pool);
        break;
    }
    default:
        g_log("SIP", G_LOG_LEVEL_WARNING, "Unknown auth in SIPAUTH_Msg_addAuth: eType=%d", header->eType);
        return 0;
    }
    if (StrPool_overflowed(&msg->pool)) {
        msg->bOverflow = 1;
        return -1;
    }
    return 1;
}

// To be called once the server has accepted the request, as the Digest and Kerberos branches do
// not look at the response. Returns true also when no answer was pending.
bool SIPAUTH_handleResponse(const SipMsg* response, SipAuthContext* ctx, SipAuthState* state) {
    if (state->step == SIPAUTH_STEP_DONE || state->eMode == SIPAUTH_MODE_NONE) return true;
    if (state->eMode == SIPAUTH_MODE_DIGEST && state->step == SIPAUTH_STEP_ANSWERED) {
        state->step = SIPAUTH_STEP_DONE;
        state->staleRestarts = 0;
        if (!ctx) {
            SIPAUTH_DEBUG("SIPAUTH error: unable to set signature");
            return true;
        }
        if (ctx->gState == SIPAUTH_G_DIGEST_RUNNING) setGState(ctx, SIPAUTH_G_DIGEST_ACCEPTED);
        if (ctx->gState != SIPAUTH_G_DIGEST_ACCEPTED) {
            SIPAUTH_DEBUG("SIPAUTH error: unable to set signature (gState=%d, eMode=%d)\n", ctx->gState, state->eMode);
            return true;
        }
        // Kept as a copy because state->header is cleared with the next reset. SIPAUTH_signMessage
        // does not use it in this state, as it signs only after an NTLM handshake.
        copyHeader(&ctx->signature, &state->header);
        ctx->signatureType = state->header.eType;
        return true;
    }
    if (state->eMode == SIPAUTH_MODE_NTLM) return sipauth_ntlmAccepted(response, ctx, state);
    if (state->eMode == SIPAUTH_MODE_KERBEROS && state->step == SIPAUTH_STEP_ANSWERED) {
        state->step = SIPAUTH_STEP_DONE;
        if (ctx)
            SIPAUTH_DEBUG("SIPAUTH error: unable to set signature (gState=%d, eMode=%d)\n", ctx->gState,
                          SIPAUTH_MODE_KERBEROS);
        else
            SIPAUTH_DEBUG("SIPAUTH error: unable to set signature");
        return true;
    }
    SIPAUTH_resetState(state);
    return false;
}

void SIPAUTH_reset403(SipAuthState* state) {
    if (state->eMode == SIPAUTH_MODE_DIGEST)
        SIPAUTH_resetState(state);
    else
        SIPAUTH_DEBUG("SIPAUTH : unknown mode in 403 DIGEST reset: %d\n", state->eMode);
}

void SIPAUTH_clearSignature(SipAuthContext* ctx) {
    if (!ctx) {
        SIPAUTH_DEBUG("SIPAUTH error: unable to set signature");
        return;
    }
    // Only these two states have a stored signature to drop. In others, such as NTLM_RUNNING,
    // gState must stay, or a running handshake would fall back to idle.
    if (ctx->gState != SIPAUTH_G_NTLM_ESTABLISHED && ctx->gState != SIPAUTH_G_DIGEST_ACCEPTED) {
        SIPAUTH_DEBUG("SIPAUTH error: unable to clear signature (gState=%d)\n", ctx->gState);
        return;
    }
    setGState(ctx, SIPAUTH_G_IDLE);
    clearHeader(&ctx->signature);
    ctx->signatureType = SIPAUTH_TYPE_NONE;
}
