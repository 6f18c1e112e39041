// NTLM and Kerberos answers, and the NTLM signature of every message sent
// once the security association exists.
#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sip/sipauth.h"
#include "sip/siputil.h"
#include "sipauthint.h"
#include "sipmsg/sipredact.h"
#include "win32/Sspi.h"

#define SIPAUTH_WARNING() g_log("SIP", G_LOG_LEVEL_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipauth", __LINE__)

namespace {

// Characters without the terminating zero. A token text cut at this length is 1023 long, which is
// no multiple of four, so validBase64 refuses it and it is not decoded in part.
constexpr size_t kTextMax = 1023;
constexpr int kTokenMax = 1024;
// Datagram mode fits a server that sends its challenge first; with ISC_REQ_ALLOCATE_MEMORY the
// SSPI allocates the output tokens, which FreeContextBuffer then releases.
constexpr ULONG kNtlmReq = ISC_REQ_INTEGRITY | ISC_REQ_DATAGRAM | ISC_REQ_ALLOCATE_MEMORY;  // 0x10500
constexpr ULONG kSignatureSeq = 100;
constexpr size_t kTargetMax = 256;
// A quoted signature has 34 characters: 32 hexadecimal digits and two quotes.
constexpr size_t kRspauthMax = 35;
constexpr int kLogBufferSize = 20000;

// One counter for all contexts; it goes up before use, so the first cnum is 1.
uint32_t gSignatureCounter = 0;

void copyText(char* dst, size_t size, const char* src) {
    if (!size) return;
    if (!src) src = "";
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Strict check before decoding: the length is a multiple of four and not zero, the characters are
// from the base64 alphabet, and at most two '=' stand at the end. "QUI=" passes, "QQ=A" and "Q==="
// do not.
bool validBase64(const char* s) {
    size_t n = strlen(s);
    if (n == 0 || n % 4) return false;
    size_t pad = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad) return false;  // '=' only at the end
        if (!g_ascii_isalnum(c) && c != '+' && c != '/') return false;
    }
    return pad <= 2;
}

// Returns the length without the terminating zero, or -1 when out is too small. 16 bytes give 24
// characters and need a buffer of 25.
int base64Encode(const void* data, size_t len, char* out, int outSize) {
    size_t need = 4 * ((len + 2) / 3);
    if (outSize <= 0 || need + 1 > size_t(outSize)) return -1;
    return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), static_cast<const unsigned char*>(data), int(len));
}

int base64Decode(const char* text, unsigned char* out, size_t outSize) {
    size_t n = strlen(text);
    // The test counts full groups, as EVP_DecodeBlock writes three bytes for each four characters
    // even when there is padding. "QUI=" needs 3 bytes of room, though the result is 2.
    if (3 * (n / 4) > outSize) return -1;
    int len = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text), int(n));
    if (len < 0) return -1;
    while (n && text[n - 1] == '=') --n, --len;  // EVP_DecodeBlock counts the padding
    return len;
}

// A value without its first and last character (its quotes); empty when shorter than 2.
void stripOuter(const char* value, char* out, size_t size) {
    // Does not look at what the two characters are, so the value must really be quoted: an
    // unquoted abc would become b. Null gives an empty text.
    size_t n = value ? strlen(value) : 0;
    if (n < 2) {
        out[0] = '\0';
        return;
    }
    n -= 2;
    if (n > size - 1) n = size - 1;
    memcpy(out, value + 1, n);
    out[n] = '\0';
}

// "<" value without its outer characters ">"; "<>" when absent.
std::string inBrackets(const char* value) {
    char inner[kTextMax + 1];
    stripOuter(value, inner, sizeof inner);
    return std::string("<") + inner + ">";
}

// The challenge the scheme choice found (header id and index within it).
const SipHdrAuth* challengeFor(const SipMsg* msg, int* hdrId, int index) {
    if (*hdrId != SIPHDR_WWW_AUTHENTICATE && *hdrId != SIPHDR_PROXY_AUTHENTICATE) return nullptr;
    const SipHdrSlot* s = SipMsg_getHeaderAt(msg, *hdrId, uint32_t(index));
    return s ? &s->auth : nullptr;
}

const char* paramOf(const SipHdrAuth* h, const StrPool* pool, const char* name) {
    return SipParams_getValue(&h->params, pool, name, SIP_PARAM_MODE_NOCASE);
}

void copyParamIfAny(SipAuthHeader* dst, const SipHdrAuth* src, const StrPool* pool, const char* name) {
    if (const char* v = paramOf(src, pool, name)) SipParams_add(&dst->hdr.params, name, v, &dst->pool);
}

// Starts from an empty header, so nothing of an earlier attempt remains. A WWW-Authenticate
// challenge is answered by Authorization, Proxy-Authenticate by Proxy-Authorization.
void startHeader(SipAuthHeader* h, int challengeId, const char* scheme) {
    sipauth_clearHeader(h);
    h->eType = challengeId == SIPHDR_WWW_AUTHENTICATE ? SIPHDR_AUTHORIZATION : SIPHDR_PROXY_AUTHORIZATION;
    h->hdr.flags = 1;
    h->hdr.scheme = StrPool_addString(&h->pool, scheme);
}

// First NTLM leg: an answer with empty gssapi-data, which asks the server for its NTLM challenge.
// The parameters go over with their quotes, and the header stays in state, as the second leg
// completes it.
bool SIPAUTH_lctx_NTLM_Req_1(const SipMsg* msg, SipAuthState* state, int hdrId, int index) {
    SIPAUTH_resetState(state);
    int id = hdrId;
    const SipHdrAuth* ch = challengeFor(msg, &id, index);
    if (!ch) {
        SIPAUTH_WARNING();
        return false;
    }
    SipAuthHeader* h = &state->header;
    startHeader(h, id, "NTLM");
    SipParams_add(&h->hdr.params, "qop", "\"auth\"", &h->pool);
    copyParamIfAny(h, ch, &msg->pool, "realm");
    copyParamIfAny(h, ch, &msg->pool, "targetname");
    copyParamIfAny(h, ch, &msg->pool, "opaque");
    SipParams_add(&h->hdr.params, "gssapi-data", "\"\"", &h->pool);
    return true;
}

// Second leg: turns the gssapi-data of the challenge into the token of the answer. It changes the
// header the first leg left in state, and the eType test refuses to go on when there is none.
bool SIPAUTH_lctx_NTLM_Req_2(const SipMsg* msg, SipAuthContext* ctx, SipAuthState* state, int hdrId, int index) {
    static const char kName[] = "SIPAUTH_lctx_NTLM_Req_2";
    SipAuthHeader* h = &state->header;
    if (h->eType != SIPHDR_AUTHORIZATION && h->eType != SIPHDR_PROXY_AUTHORIZATION) return false;
    int id = hdrId;
    const SipHdrAuth* ch = challengeFor(msg, &id, index);
    if (!ch) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "%s:missing authenticate header ?", kName);
        return false;
    }
    copyParamIfAny(h, ch, &msg->pool, "opaque");
    char realm[kTextMax + 1], target[kTextMax + 1], token[kTextMax + 1];
    stripOuter(paramOf(ch, &msg->pool, "realm"), realm, sizeof realm);
    stripOuter(paramOf(ch, &msg->pool, "targetname"), target, sizeof target);
    const char* data = paramOf(ch, &msg->pool, "gssapi-data");
    if (!data) return false;
    // Takes out the empty value of the first leg, so that it does not stand beside the new
    // gssapi-data.
    SipParams_remove(&h->hdr.params, &h->pool, "gssapi-data", SIP_PARAM_MODE_NOCASE);
    stripOuter(data, token, sizeof token);
    char out[kTextMax + 1];
    // The length is not needed, as out is terminated; only a negative result means failure. On
    // success the new security context stays in ctx->ntlm for signing.
    int n = NTLM_createResponseData(&ctx->ntlm, realm, target, token, out, int(sizeof out));
    if (n < 0) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "%s:NTLM_createResponseData failed", kName);
        return false;
    }
    std::string quoted = std::string("\"") + out + "\"";
    SipParams_add(&h->hdr.params, "gssapi-data", quoted.c_str(), &h->pool);
    OPENSSL_cleanse(out, sizeof out);
    return !StrPool_overflowed(&h->pool);
}

}  // namespace

uint32_t SIPAUTH_signatureCount() { return gSignatureCounter; }

// A user name with an '@' loses that character and the rest; the domain comes separately and may
// be null. The handle is set to none without being deleted, so callers release the old one with
// SSPI_deleteContext first.
int NTLM_setCredentials(NtlmContext* ntlm, const char* user, const char* password, const char* domain,
                        const char* workstation) {
    if (!ntlm || !user || !password || !workstation) return -1;
    const char* at = strchr(user, '@');
    size_t n = at ? size_t(at - user) : strlen(user);
    if (n > sizeof ntlm->user - 1) n = sizeof ntlm->user - 1;
    memcpy(ntlm->user, user, n);
    ntlm->user[n] = '\0';
    copyText(ntlm->password, sizeof ntlm->password, password);
    copyText(ntlm->domain, sizeof ntlm->domain, domain);
    copyText(ntlm->workstation, sizeof ntlm->workstation, workstation);
    ntlm->hContext[0] = ntlm->hContext[1] = -1;
    return 0;
}

int KERBEROS_setCredentials(KerberosCredentials* krb, const char* user, const char* password, const char* domain) {
    if (!krb || !user || !password || !domain) return -3;
    copyText(krb->user, sizeof krb->user, user);
    copyText(krb->password, sizeof krb->password, password);
    copyText(krb->domain, sizeof krb->domain, domain);
    return 0;
}

// Does nothing when both halves are -1, so it may be called twice. A zeroed record is 0/0 and
// counts as held; SIPAUTH_init sets the -1.
void SSPI_deleteContext(NtlmContext* ntlm) {
    if (ntlm->hContext[0] == -1 && ntlm->hContext[1] == -1) return;
    // The cast through uint32_t keeps a half with its top bit set from being sign-extended in a
    // 64-bit ULONG_PTR.
    CtxtHandle h = {ULONG_PTR(uint32_t(ntlm->hContext[0])), ULONG_PTR(uint32_t(ntlm->hContext[1]))};
    DeleteSecurityContext(&h);
    ntlm->hContext[0] = ntlm->hContext[1] = -1;
}

// Returns the length of the base64 token in out, or -1. It acquires a credentials handle, opens a
// context without input, feeds it the server's challenge and encodes the token that comes back. On
// success the context handle stays in ntlm, where NTLM_makeSignature and sipauth_ntlmAccepted use
// it; a failure in these steps leaves none held. realm is only tested for null.
int NTLM_createResponseData(NtlmContext* ntlm, const char* realm, const char* target, const char* challenge, char* out,
                            int outSize) {
    static const char kName[] = "NTLM_createResponseData";
    if (!ntlm || !realm || !target || !challenge || !out || outSize <= 0 || !validBase64(challenge)) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "%s:NTLM_ERROR_INVALID_ARGUMENT < 0", kName);
        return -1;
    }
    SSPI_deleteContext(ntlm);
    out[0] = '\0';

    // Identity in UTF-16, each text shortened by whole characters to fit.
    auto toUtf16 = [](const char* s, unsigned short* buf, size_t maxBytes) -> ULONG {
        // n is the count of UTF-16 units, which is also the length SSPI wants. Text that is not
        // valid UTF-8 gives null and counts as empty.
        glong n = 0;
        gunichar2* w = g_utf8_to_utf16(s, -1, nullptr, &n, nullptr);
        if (!w) return 0;
        size_t units = size_t(n);
        // A character outside the basic plane takes two units. With 65 units and room for 64,
        // units drops to 64, and on to 63 when the last one kept is the first half of a pair.
        while (units * 2 > maxBytes) {
            --units;
            if (units && w[units - 1] >= 0xD800 && w[units - 1] < 0xDC00) --units;  // no half pairs
        }
        memcpy(buf, w, units * 2);
        // The helper also converts the password, so its temporary copy is wiped before it is
        // freed.
        OPENSSL_cleanse(w, size_t(n) * 2);
        g_free(w);
        return ULONG(units);
    };
    unsigned short user[256], domain[64], password[256];
    SEC_WINNT_AUTH_IDENTITY_W identity = {};
    // With no user name SSPI gets no identity and uses the default credentials of the process.
    bool withIdentity = ntlm->user[0] != '\0';
    if (withIdentity) {
        identity = {user,
                    toUtf16(ntlm->user, user, sizeof user),
                    domain,
                    toUtf16(ntlm->domain, domain, sizeof domain),
                    password,
                    toUtf16(ntlm->password, password, sizeof password),
                    SEC_WINNT_AUTH_IDENTITY_UNICODE};
    }
    CredHandle cred;
    SECURITY_STATUS s = AcquireCredentialsHandleA(nullptr, "NTLM", SECPKG_CRED_OUTBOUND, nullptr,
                                                  withIdentity ? &identity : nullptr, nullptr, nullptr, &cred, nullptr);
    OPENSSL_cleanse(password, sizeof password);
    if (s != SEC_E_OK) return -1;

    char targetName[kTargetMax + 1];
    copyText(targetName, sizeof targetName, target);
    CtxtHandle ctxHandle;
    SecBuffer outBuf = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuf};
    ULONG attrs = 0;
    s = InitializeSecurityContextA(&cred, nullptr, targetName, kNtlmReq, 0, SECURITY_NETWORK_DREP, nullptr, 0,
                                   &ctxHandle, &outDesc, &attrs, nullptr);
    int result = -1;
    if (s == SEC_I_CONTINUE_NEEDED) {
        // Stored at once, so SSPI_deleteContext can release the context on the failure paths
        // below.
        ntlm->hContext[0] = int32_t(ctxHandle.dwLower);
        ntlm->hContext[1] = int32_t(ctxHandle.dwUpper);
        FreeContextBuffer(outBuf.pvBuffer);  // connectionless: no NEGOTIATE is sent
        unsigned char tokenIn[kTokenMax];
        int inLen = base64Decode(challenge, tokenIn, sizeof tokenIn);
        SecBuffer inBuf = {ULONG(inLen < 0 ? 0 : inLen), SECBUFFER_TOKEN, tokenIn};
        SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &inBuf};
        outBuf = {0, SECBUFFER_TOKEN, nullptr};
        // Undecodable text becomes a status, so both kinds of failure share the cleanup below. The
        // call passes no new-context pointer, as it goes on with the same context.
        s = inLen < 0 ? SEC_E_INVALID_TOKEN
                      : InitializeSecurityContextA(&cred, &ctxHandle, targetName, kNtlmReq, 0, SECURITY_NETWORK_DREP,
                                                   &inDesc, 0, nullptr, &outDesc, &attrs, nullptr);
        if (s != SEC_E_OK) {
            SSPI_deleteContext(ntlm);
            g_log("SIP", G_LOG_LEVEL_WARNING, "%s: InitializeSecurityContext failed (0x%08lx)", kName,
                  (unsigned long)s);
        } else {
            result = base64Encode(outBuf.pvBuffer, outBuf.cbBuffer, out, outSize);
            if (result < 0) SSPI_deleteContext(ntlm);
            FreeContextBuffer(outBuf.pvBuffer);
        }
    } else {
        if (s == SEC_E_OK) {
            // A context that completed at once cannot take the server's challenge.
            DeleteSecurityContext(&ctxHandle);
            FreeContextBuffer(outBuf.pvBuffer);
        }
        g_log("SIP", G_LOG_LEVEL_WARNING, "%s: InitializeSecurityContext failed (0x%08lx)", kName, (unsigned long)s);
    }
    FreeCredentialsHandle(&cred);
    return result;
}

// Signs text with the context of the last handshake. Gives 32 upper-case digits for the 16
// signature bytes, or returns 0 with an empty out when there is no context or signing fails.
int NTLM_makeSignature(NtlmContext* ntlm, const char* text, char out[33]) {
    out[0] = '\0';
    if (!ntlm || (ntlm->hContext[0] == -1 && ntlm->hContext[1] == -1) || !text) return 0;
    CtxtHandle h = {ULONG_PTR(uint32_t(ntlm->hContext[0])), ULONG_PTR(uint32_t(ntlm->hContext[1]))};
    unsigned char sig[16];
    SecBuffer bufs[2] = {{ULONG(strlen(text)), SECBUFFER_DATA, const_cast<char*>(text)},
                         {sizeof sig, SECBUFFER_TOKEN, sig}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 2, bufs};
    if (MakeSignature(&h, 0, &desc, kSignatureSeq) != SEC_E_OK || bufs[1].cbBuffer != sizeof sig) return 0;
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < sizeof sig; ++i) {
        out[2 * i] = kHex[sig[i] >> 4];
        out[2 * i + 1] = kHex[sig[i] & 15];
    }
    out[32] = '\0';
    return 32;
}

// Makes a Kerberos token in a single call and returns its base64 length, or a negative value on
// failure.
int KERBEROS_createRequestData(KerberosCredentials* krb, const char* realm, const char* target, char* out,
                               int outSize) {
    if (!krb || !realm || !target || !out || outSize <= 0) return -3;
    out[0] = '\0';
    SEC_WINNT_AUTH_IDENTITY_A identity = {};
    bool withIdentity = krb->user[0] != '\0';
    if (withIdentity)
        identity = {reinterpret_cast<unsigned char*>(krb->user),
                    ULONG(strlen(krb->user)),
                    reinterpret_cast<unsigned char*>(krb->domain),
                    ULONG(strlen(krb->domain)),
                    reinterpret_cast<unsigned char*>(krb->password),
                    ULONG(strlen(krb->password)),
                    SEC_WINNT_AUTH_IDENTITY_ANSI};
    CredHandle cred;
    if (AcquireCredentialsHandleA(nullptr, "Kerberos", SECPKG_CRED_OUTBOUND, nullptr,
                                  withIdentity ? &identity : nullptr, nullptr, nullptr, &cred, nullptr) != SEC_E_OK)
        return -1;
    char targetName[kTargetMax + 1];
    copyText(targetName, sizeof targetName, target);
    CtxtHandle ctxHandle;
    SecBuffer outBuf = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuf};
    ULONG attrs = 0;
    SECURITY_STATUS s =
        InitializeSecurityContextA(&cred, nullptr, targetName, ISC_REQ_ALLOCATE_MEMORY, 0, SECURITY_NETWORK_DREP,
                                   nullptr, 0, &ctxHandle, &outDesc, &attrs, nullptr);
    int result = -1;
    if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED) {
        // Only a context that is complete after one call gives a token, as no second leg follows.
        // In both cases buffer and context are released, and nothing is kept for signing.
        if (s == SEC_E_OK) result = base64Encode(outBuf.pvBuffer, outBuf.cbBuffer, out, outSize);
        FreeContextBuffer(outBuf.pvBuffer);
        DeleteSecurityContext(&ctxHandle);
    }
    FreeCredentialsHandle(&cred);
    return result;
}

// NONE or DONE sends the empty first leg and goes to ANSWERED, the next challenge brings the token
// and goes to SECOND, and sipauth_ntlmAccepted ends the handshake with DONE. A further challenge
// in SECOND means that the token was refused.
bool sipauth_ntlmStep(const SipMsg* msg, SipAuthContext* ctx, SipAuthState* state, int hdrId, int index) {
    switch (state->step) {
    case SIPAUTH_STEP_NONE:
    case SIPAUTH_STEP_DONE:
        if (!SIPAUTH_lctx_NTLM_Req_1(msg, state, hdrId, index)) return false;
        // A new handshake ends an established one: this makes gState idle, so SIPAUTH_signMessage
        // stops signing until the new one is accepted.
        SIPAUTH_clearSignature(ctx);
        state->eMode = SIPAUTH_MODE_NTLM;
        state->step = SIPAUTH_STEP_ANSWERED;
        return true;
    case SIPAUTH_STEP_ANSWERED:
        // The other schemes use ANSWERED too, so eMode has to tell whose answer it was.
        if (state->eMode != SIPAUTH_MODE_NTLM) {
            g_log("SIP", G_LOG_LEVEL_WARNING,
                  "Authentication error:  changed NTLM algorithm in step 2 - aborting authentication");
            SIPAUTH_resetState(state);
            return false;
        }
        if (!SIPAUTH_lctx_NTLM_Req_2(msg, ctx, state, hdrId, index)) return false;
        state->step = SIPAUTH_STEP_SECOND;
        return true;
    case SIPAUTH_STEP_SECOND:
        state->eMode = SIPAUTH_MODE_NTLM;
        state->step = SIPAUTH_STEP_NONE;
        SIPAUTH_clearSignature(ctx);
        return false;
    default: return false;
    }
}

bool sipauth_kerberosBuild(const SipMsg* msg, SipAuthContext* ctx, SipAuthState* state, int hdrId, int index) {
    SIPAUTH_resetState(state);
    int id = hdrId;
    const SipHdrAuth* ch = challengeFor(msg, &id, index);
    if (!ch) {
        SIPAUTH_WARNING();
        return false;
    }
    SipAuthHeader* h = &state->header;
    startHeader(h, id, "Kerberos");
    copyParamIfAny(h, ch, &msg->pool, "realm");
    copyParamIfAny(h, ch, &msg->pool, "targetname");
    char realm[kTextMax + 1], target[kTextMax + 1];
    stripOuter(paramOf(ch, &msg->pool, "realm"), realm, sizeof realm);
    stripOuter(paramOf(ch, &msg->pool, "targetname"), target, sizeof target);
    char token[4096];
    // Base64 grows in groups of four, so 4095 bytes hold up to 4092 characters, a token of 3069
    // bytes.
    if (KERBEROS_createRequestData(&ctx->kerberos, realm, target, token, 4095) < 0) {
        SIPAUTH_resetState(state);
        return false;
    }
    std::string quoted = std::string("\"") + token + "\"";
    SipParams_add(&h->hdr.params, "gssapi-data", quoted.c_str(), &h->pool);
    return !StrPool_overflowed(&h->pool);
}

// Builds the text that is signed, for messages sent and received alike; both sides must get the
// same bytes. The fields stand in angle brackets in a fixed order, and a missing value leaves its
// brackets in place, so the others keep their position. crand and cnum come without quotes, realm
// and targetname with them. A response has the status code as an additional last field.
std::string sipauth_signatureText(const SipMsg* msg, const char* crand, const char* cnum, const char* realm,
                                  const char* targetname) {
    std::string t = std::string("<NTLM><") + crand + "><" + cnum + ">" + inBrackets(realm) + inBrackets(targetname);
    const SipHdrSlot* callId = SipMsg_getHeader(msg, SIPHDR_CALL_ID);
    t += std::string("<") + (callId && callId->text.text ? callId->text.text : "") + ">";
    const SipHdrSlot* cseq = SipMsg_getHeader(msg, SIPHDR_CSEQ);
    t += "<" + (cseq ? std::to_string(cseq->cseq.number) : std::string()) + ">";
    t += std::string("<") + (cseq && cseq->cseq.method ? cseq->cseq.method : "") + ">";
    const SipHdrSlot* from = SipMsg_getHeader(msg, SIPHDR_FROM);
    const SipUrl* fu = from ? &from->nameAddr.nameAddr.url : nullptr;
    t += std::string("<sip:") + (fu && fu->user ? fu->user : "") + "@" + (fu && fu->host ? fu->host : "") + ">";
    const char* fromTag =
        from ? SipParams_getValue(&from->nameAddr.params, &msg->pool, "tag", SIP_PARAM_MODE_NOCASE) : nullptr;
    t += std::string("<") + (fromTag ? fromTag : "") + ">";
    const SipHdrSlot* to = SipMsg_getHeader(msg, SIPHDR_TO);
    const char* toTag =
        to ? SipParams_getValue(&to->nameAddr.params, &msg->pool, "tag", SIP_PARAM_MODE_NOCASE) : nullptr;
    t += std::string("<") + (toTag ? toTag : "") + ">";
    const SipHdrSlot* expires = SipMsg_getHeader(msg, SIPHDR_EXPIRES);
    t += "<" + (expires && (expires->flags & 1) ? std::to_string(expires->number.value) : std::string()) + ">";
    if (!SipMsg_isRequest(msg)) t += "<" + std::to_string(SipMsg_getStatusCode(msg)) + ">";
    return t;
}

// Ends the handshake once the server has accepted the token. If the response has an
// Authentication-Info header for NTLM, its rspauth must verify with our security context, or the
// state is reset and the result is false.
bool sipauth_ntlmAccepted(const SipMsg* response, SipAuthContext* ctx, SipAuthState* state) {
    if (state->step != SIPAUTH_STEP_SECOND) {
        SIPAUTH_resetState(state);
        return false;
    }
    const SipHdrSlot* info = SipMsg_getHeader(response, SIPHDR_AUTHENTICATION_INFO);
    if (info) {
        if (!(info->flags & 1) || !info->auth.scheme) {
            g_log("SIP", G_LOG_LEVEL_WARNING, "SIPAUTH : unable to find authentication info parameters");
            return false;
        }
        if (g_ascii_strcasecmp(info->auth.scheme, "NTLM") != 0) return false;
        const char* rspauth = paramOf(&info->auth, &response->pool, "rspauth");
        bool ok = false;
        if (!rspauth) {
            g_log("SIP", G_LOG_LEVEL_WARNING, "SIPAUTH: unable to find rspath parameter");
        } else if (strlen(rspauth) > kRspauthMax) {
            g_log("SIP", G_LOG_LEVEL_WARNING, "SIPAUTH: rspauth parameter to large");
        } else if (ctx) {
            // The server signs the response like we sign our messages, with its own srand and snum.
            char sig[33], srand[64], snum[64];
            stripOuter(rspauth, sig, sizeof sig);
            const char* r = paramOf(&info->auth, &response->pool, "srand");
            const char* n = paramOf(&info->auth, &response->pool, "snum");
            stripOuter(r ? r : "", srand, sizeof srand);
            stripOuter(n ? n : "", snum, sizeof snum);
            const char* realm = paramOf(&info->auth, &response->pool, "realm");
            const char* target = paramOf(&info->auth, &response->pool, "targetname");
            // A response without these parameters is checked with those of our own answer, which
            // came from the challenge.
            if (!realm) realm = SipParams_getValue(&state->header.hdr.params, &state->header.pool, "realm", 3);
            if (!target) target = SipParams_getValue(&state->header.hdr.params, &state->header.pool, "targetname", 3);
            std::string text = sipauth_signatureText(response, srand, snum, realm, target);
            unsigned char bytes[16];
            ok = strlen(sig) == 32;
            // Two digits make one byte: "0A" at the start gives bytes[0] = 10. The length test
            // before keeps sig + 2 * i inside the text.
            for (int i = 0; ok && i < 16; ++i) {
                unsigned int b = 0;
                ok = sscanf(sig + 2 * i, "%2x", &b) == 1;
                bytes[i] = uint8_t(b);
            }
            if (ok) {
                CtxtHandle h = {ULONG_PTR(uint32_t(ctx->ntlm.hContext[0])), ULONG_PTR(uint32_t(ctx->ntlm.hContext[1]))};
                SecBuffer bufs[2] = {{ULONG(text.size()), SECBUFFER_DATA, &text[0]}, {16, SECBUFFER_TOKEN, bytes}};
                SecBufferDesc desc = {SECBUFFER_VERSION, 2, bufs};
                ULONG qop = 0;
                ok = VerifySignature(&h, &desc, kSignatureSeq, &qop) == SEC_E_OK;
                if (!ok) g_log("SIP", G_LOG_LEVEL_WARNING, "SIPAUTH: rspauth does not verify");
            }
        }
        if (!ok) {
            SIPAUTH_resetState(state);
            return false;
        }
    }
    state->step = SIPAUTH_STEP_DONE;
    if (!ctx) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "SIPAUTH error: unable to set signature");
        return true;
    }
    if (ctx->gState == SIPAUTH_G_NTLM_RUNNING || ctx->gState == SIPAUTH_G_NTLM_ESTABLISHED) {
        sipauth_setGState(ctx, SIPAUTH_G_NTLM_ESTABLISHED);
        // The copied header gives later signatures their qop, realm, targetname and opaque, and it
        // outlives a reset of state.
        sipauth_copyHeader(&ctx->signature, &state->header);
        // Later messages carry the signature in Proxy-Authorization, whichever header the
        // handshake used.
        ctx->signatureType = SIPHDR_PROXY_AUTHORIZATION;
    } else {
        g_log("SIP", G_LOG_LEVEL_DEBUG, "SIPAUTH error: unable to set signature (gState=%d, eMode=%d)\n", ctx->gState,
              SIPAUTH_MODE_NTLM);
    }
    return true;
}

namespace {

// Signs msg in the kind of header named by ctx->signatureType. A message can be signed again: the
// first header of that kind is reused and its parameters are cleared.
void SIPAUTH_addNTLMSignature(SipMsg* msg, SipAuthContext* ctx) {
    static const char kName[] = "SIPAUTH_addNTLMSignature";
    // The test saves encoding the whole message when debug output is off. The text goes through
    // SipRedact_text before it is logged.
    if (g_log_get_debug_enabled()) {
        char* buf = static_cast<char*>(g_malloc(kLogBufferSize));
        StrBuf sb;
        StrBuf_init(&sb, buf, kLogBufferSize);
        SipMsg_encode(msg, &sb);
        std::string safe = SipRedact_text(buf, sb.length);
        g_log("SIP", G_LOG_LEVEL_DEBUG, "%s: %s", kName, safe.c_str());
        g_free(buf);
    }
    if (SipMsg_numHeaders(msg, SIPHDR_AUTHORIZATION))
        g_log("SIP", G_LOG_LEVEL_WARNING,
              "Warning: SIPAUTH_addNTLMSignature: changing existing signature / clearing parameters");
    int kind = ctx->signatureType;
    if (kind != SIPHDR_AUTHORIZATION && kind != SIPHDR_PROXY_AUTHORIZATION) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "%s:missing authorization header ?", kName);
        return;
    }
    SipHdrSlot* slot = SipMsg_getHeaderAt(msg, kind, 0);
    if (!slot) {
        int i = SipMsg_addMultiHeader(msg, kind);
        slot = i < 0 ? nullptr : SipMsg_getHeaderAt(msg, kind, uint32_t(i));
        if (!slot) {
            msg->bOverflow = 1;
            return;
        }
    }
    SipParams_clear(&slot->auth.params);
    slot->auth.flags = 1;
    slot->auth.scheme = StrPool_addString(&msg->pool, "NTLM");
    const SipAuthHeader* store = &ctx->signature;
    if (!(store->hdr.flags & 1)) return;
    // gssapi-data is left out: a signed message proves itself by its response parameter, not by
    // the token.
    for (const char* name : {"qop", "realm", "targetname", "opaque"})
        SipParams_copyOne(&slot->auth.params, &msg->pool, &store->hdr.params, &store->pool, name,
                          SIP_PARAM_MODE_NOCASE);
    KqBigNum r;
    KQBIGNUM_setRandom(&r, 32);
    char crand[9];
    snprintf(crand, sizeof crand, "%08x", r.words[0]);
    char cnum[16];
    snprintf(cnum, sizeof cnum, "%u", ++gSignatureCounter);
    SipParams_add(&slot->auth.params, "crand", (std::string("\"") + crand + "\"").c_str(), &msg->pool);
    SipParams_add(&slot->auth.params, "cnum", (std::string("\"") + cnum + "\"").c_str(), &msg->pool);
    // Read from the stored header, the same source as the parameters copied above, so the text
    // signed agrees with what is sent.
    const char* realm = SipParams_getValue(&store->hdr.params, &store->pool, "realm", SIP_PARAM_MODE_NOCASE);
    const char* target = SipParams_getValue(&store->hdr.params, &store->pool, "targetname", SIP_PARAM_MODE_NOCASE);
    std::string text = sipauth_signatureText(msg, crand, cnum, realm, target);
    char sig[33];
    NTLM_makeSignature(&ctx->ntlm, text.c_str(), sig);
    SipParams_add(&slot->auth.params, "response", (std::string("\"") + sig + "\"").c_str(), &msg->pool);
    if (StrPool_overflowed(&msg->pool)) msg->bOverflow = 1;
}

}  // namespace

// Does nothing unless the NTLM handshake is established. The signature covers Call-ID, CSeq, From,
// the To tag, Expires and, in responses, the status code, so these have to be final before the
// call; a later change would make it invalid.
void SIPAUTH_signMessage(SipMsg* msg, SipAuthContext* ctx) {
    if (!ctx) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "SIPAUTH error: unable to add signature");
        return;
    }
    if (ctx->gState == SIPAUTH_G_NTLM_ESTABLISHED) SIPAUTH_addNTLMSignature(msg, ctx);
}
