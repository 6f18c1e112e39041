/*
 * Maps SSPI-style calls onto GSSAPI, or onto a deterministic HMAC scheme when the atomic switch is
 * on. A credential handle is acquired first, then fed to repeated handshake calls until one
 * returns SEC_E_OK, after which the context signs and verifies messages. Callers hold only a
 * number and a tag; the real state sits in two maps guarded by one mutex, and the lookup helpers
 * turn a handle back into its entry. Each handle must be given back through its own release call,
 * which wipes the stored password and removes the entry.
 */
#include "win32/Sspi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr ULONG_PTR kCredMagic = 0x53435244;  // "SCRD"
constexpr ULONG_PTR kCtxMagic = 0x53435458;   // "SCTX"
// Size of a deterministic signature, and the smallest token buffer MakeSignature accepts in either
// mode.
constexpr size_t kSignatureBytes = 16;
// gss-ntlmssp's request flag for connectionless NTLM.
constexpr OM_uint32 kGssDatagramFlag = 0x10000;
const char kDeterministicKey[] = "tolq-sspi-deterministic";

enum class Package { Ntlm, Kerberos };

// Entry behind a credential handle. With hasIdentity false, gss stays GSS_C_NO_CREDENTIAL, which
// makes GSSAPI use the default credential. Otherwise the entry owns gss until
// FreeCredentialsHandle releases it.
struct Cred {
    Package package;
    bool hasIdentity = false;
    std::string user, domain, password;
    gss_cred_id_t gss = GSS_C_NO_CREDENTIAL;
};

// Entry behind a context handle. It keeps its own copy of the identity and owns gss, but not cred.
// The key is filled only in deterministic mode, once the handshake has reached the step that
// derives it.
struct Ctx {
    Package package;
    std::string user, domain, password;
    std::string key;  // deterministic session key
    gss_ctx_id_t gss = GSS_C_NO_CONTEXT;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;  // borrowed from the credential while the handshake runs
};

// Guards both maps and gNextId. It is not recursive, so a function holding it must not call
// another that locks it.
std::mutex gLock;
std::map<ULONG_PTR, Cred> gCreds;
std::map<ULONG_PTR, Ctx> gCtxs;
// One counter numbers credentials and contexts alike. Numbers are not handed out again after a
// release, so a stale handle finds nothing instead of a newer entry.
ULONG_PTR gNextId = 1;
std::atomic<bool> gDeterministic{false};

// The length counts the ten bytes of the identifier and leaves out the terminating NUL of the
// literal.
gss_OID_desc kNtlmMech = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// Returns the full 32 raw bytes of HMAC-SHA256, which may include NULs; callers cut it down to
// kSignatureBytes where they need less.
std::string hmac(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

// n counts 16-bit units, not bytes, and the text need not end in NUL. A null pointer gives an
// empty string whatever n says.
std::string narrow16(const unsigned short* s, ULONG n) {
    // UTF-16 to UTF-8 (surrogate pairs included).
    std::string out;
    for (ULONG i = 0; s && i < n; ++i) {
        uint32_t c = s[i];
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the last branch
        // writes as F0 9F 98 80. The ++i consumes the second half, and the i + 1 < n test keeps
        // the look-ahead inside the input.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Call with gLock held. The returned pointer stays valid only while the lock is, since another
// thread could otherwise erase the entry. The tag check stops a context handle from being taken
// for a credential with the same number.
Cred* findCred(CredHandle* h) {
    if (!h || h->dwUpper != kCredMagic) return nullptr;
    auto it = gCreds.find(h->dwLower);
    return it == gCreds.end() ? nullptr : &it->second;
}

Ctx* findCtx(CtxtHandle* h) {
    if (!h || h->dwUpper != kCtxMagic) return nullptr;
    auto it = gCtxs.find(h->dwLower);
    return it == gCtxs.end() ? nullptr : &it->second;
}

// Returns the first match, or null when there is none or the descriptor itself is null. Only the
// low 16 bits are compared, so attribute bits set above them do not hide a buffer.
SecBuffer* bufferOfType(SecBufferDesc* desc, ULONG type) {
    for (ULONG i = 0; desc && i < desc->cBuffers; ++i)
        if ((desc->pBuffers[i].BufferType & 0xFFFF) == type) return &desc->pBuffers[i];
    return nullptr;
}

// Puts a token into the caller's output token buffer.
SECURITY_STATUS putToken(SecBufferDesc* output, ULONG req, const void* data, size_t len) {
    SecBuffer* b = bufferOfType(output, SECBUFFER_TOKEN);
    if (!b) return SEC_E_INTERNAL_ERROR;
    // With this flag the memory comes from malloc and passes to the caller, who returns it through
    // FreeContextBuffer; that function calls free, so the two must stay paired. Without it the
    // caller's buffer must exist and be large enough, even for an empty token.
    if (req & ISC_REQ_ALLOCATE_MEMORY) {
        b->pvBuffer = len ? malloc(len) : nullptr;
        if (len && !b->pvBuffer) return SEC_E_INSUFFICIENT_MEMORY;
    } else if (!b->pvBuffer || b->cbBuffer < len) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    if (len) memcpy(b->pvBuffer, data, len);
    // Tells the caller how much was written; an empty token, as a last handshake step may produce,
    // is reported as size 0.
    b->cbBuffer = ULONG(len);
    return SEC_E_OK;
}

// Builds the GSSAPI name of the server, which the caller must release. For Kerberos a target with
// a slash is taken as a principal name unchanged. For NTLM the first slash becomes the at sign
// that host-based names use, so "sip/proxy" turns into "sip@proxy", unless the target already has
// one.
gss_name_t importTarget(const char* target, Package package) {
    OM_uint32 minor;
    gss_name_t name = GSS_C_NO_NAME;
    std::string t = target ? target : "";
    gss_OID type = GSS_C_NT_HOSTBASED_SERVICE;
    if (package == Package::Kerberos && t.find('/') != std::string::npos) {
        type = const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME);
    } else if (t.find('/') != std::string::npos && t.find('@') == std::string::npos) {
        t[t.find('/')] = '@';
    }
    gss_buffer_desc buf = {t.size(), &t[0]};
    if (GSS_ERROR(gss_import_name(&minor, &buf, type, &name))) return GSS_C_NO_NAME;
    return name;
}

gss_cred_id_t acquireWithPassword(const Cred& c) {
    OM_uint32 minor;
    // User "bob" in domain "LAB" becomes "LAB\bob" for NTLM and "bob@LAB" for Kerberos; with no
    // domain it is just "bob".
    std::string principal = c.package == Package::Ntlm ? (c.domain.empty() ? c.user : c.domain + "\\" + c.user)
                                                       : (c.domain.empty() ? c.user : c.user + "@" + c.domain);
    gss_buffer_desc nameBuf = {principal.size(), &principal[0]};
    gss_name_t name = GSS_C_NO_NAME;
    if (GSS_ERROR(gss_import_name(&minor, &nameBuf, GSS_C_NT_USER_NAME, &name))) return GSS_C_NO_CREDENTIAL;
    // gss_buffer_desc takes a non-const pointer, so a copy of the password is passed and wiped
    // right after the call.
    std::string pw = c.password;
    gss_buffer_desc pwBuf = {pw.size(), &pw[0]};
    gss_OID_desc mech = c.package == Package::Ntlm ? kNtlmMech : *gss_mech_krb5;
    gss_OID_set_desc mechs = {1, &mech};
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 major =
        gss_acquire_cred_with_password(&minor, name, &pwBuf, 0, &mechs, GSS_C_INITIATE, &cred, nullptr, nullptr);
    wipe(pw);
    gss_release_name(&minor, &name);
    return GSS_ERROR(major) ? GSS_C_NO_CREDENTIAL : cred;
}

// Stands in for the GSSAPI handshake without any network or credential store. Kerberos finishes in
// one call. NTLM takes two: the first, without an input token, asks to continue, and the second
// derives the key from the server's challenge.
SECURITY_STATUS deterministicInit(Ctx& ctx, bool fresh, const char* target, SecBufferDesc* input, ULONG req,
                                  SecBufferDesc* output) {
    if (ctx.package == Package::Kerberos) {
        std::string token = std::string("KRB5-TEST-AP-REQ:") + (target ? target : "");
        // The NUL between fields keeps different identities apart: user "ab" with domain "c" and
        // user "a" with domain "bc" would otherwise hash the same text.
        ctx.key = hmac(kDeterministicKey, ctx.user + '\0' + ctx.domain + '\0' + ctx.password + '\0' + token);
        SECURITY_STATUS s = putToken(output, req, token.data(), token.size());
        return s == SEC_E_OK ? SEC_E_OK : s;
    }
    SecBuffer* in = bufferOfType(input, SECBUFFER_TOKEN);
    // A new context that already has an input token skips this step and answers the token
    // directly.
    if (fresh && !in) {
        static const char kNegotiate[] = "NTLMSSP-TEST-NEGOTIATE";
        SECURITY_STATUS s = putToken(output, req, kNegotiate, sizeof kNegotiate - 1);
        return s == SEC_E_OK ? SEC_I_CONTINUE_NEEDED : s;
    }
    if (!in || !in->pvBuffer || !in->cbBuffer) return SEC_E_INVALID_TOKEN;
    std::string challenge(static_cast<const char*>(in->pvBuffer), in->cbBuffer);
    ctx.key = hmac(kDeterministicKey, ctx.user + '\0' + ctx.domain + '\0' + ctx.password + '\0' + challenge);
    std::string proof = hmac(ctx.key, "proof");
    static const char kHex[] = "0123456789abcdef";
    std::string token = "NTLMSSP-TEST-AUTHENTICATE:" + ctx.user + ":";
    // Writes the first 16 proof bytes as 32 hex digits, so 0xA7 becomes "a7". The cast to unsigned
    // char keeps bytes above 0x7F from giving a negative index.
    for (size_t i = 0; i < kSignatureBytes; ++i) {
        token += kHex[(unsigned char)proof[i] >> 4];
        token += kHex[(unsigned char)proof[i] & 15];
    }
    return putToken(output, req, token.data(), token.size());
}

// Runs one handshake step. The first call finds ctx.gss empty and GSSAPI creates the context
// there; later calls pass the same field back with the server's token. A null ctx.cred selects the
// default credential.
SECURITY_STATUS gssInit(Ctx& ctx, const char* target, ULONG req, SecBufferDesc* input, SecBufferDesc* output) {
    OM_uint32 minor;
    gss_name_t name = importTarget(target, ctx.package);
    if (name == GSS_C_NO_NAME) return SEC_E_TARGET_UNKNOWN;
    SecBuffer* in = bufferOfType(input, SECBUFFER_TOKEN);
    gss_buffer_desc inBuf = {in ? in->cbBuffer : 0, in ? in->pvBuffer : nullptr};
    gss_buffer_desc outBuf = GSS_C_EMPTY_BUFFER;
    OM_uint32 flags = 0;
    if (req & ISC_REQ_INTEGRITY) flags |= GSS_C_INTEG_FLAG;
    if (req & ISC_REQ_DATAGRAM) flags |= kGssDatagramFlag;
    gss_OID mech = ctx.package == Package::Ntlm ? &kNtlmMech : const_cast<gss_OID>(gss_mech_krb5);
    OM_uint32 major = gss_init_sec_context(&minor, ctx.cred, &ctx.gss, name, mech, flags, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                           in ? &inBuf : GSS_C_NO_BUFFER, nullptr, &outBuf, nullptr, nullptr);
    gss_release_name(&minor, &name);
    SECURITY_STATUS s = SEC_E_OK;
    if (GSS_ERROR(major)) {
        s = GSS_ROUTINE_ERROR(major) == GSS_S_NO_CRED           ? SEC_E_NO_CREDENTIALS
            : GSS_ROUTINE_ERROR(major) == GSS_S_DEFECTIVE_TOKEN ? SEC_E_INVALID_TOKEN
            : GSS_ROUTINE_ERROR(major) == GSS_S_BAD_NAME        ? SEC_E_TARGET_UNKNOWN
                                                                : SEC_E_LOGON_DENIED;
    } else {
        // Copies the token out before GSSAPI's buffer is released below. The final step may yield
        // no token, and putToken then reports length 0.
        s = putToken(output, req, outBuf.value, outBuf.length);
        // The continue status replaces success only if the token was delivered, so a failed copy
        // is still returned as an error.
        if (s == SEC_E_OK && (major & GSS_S_CONTINUE_NEEDED)) s = SEC_I_CONTINUE_NEEDED;
    }
    gss_release_buffer(&minor, &outBuf);
    return s;
}

// Frees what a context owns but not its map entry, which the caller erases afterwards. The
// borrowed cred is left alone because the credential entry releases it.
void dropCtx(Ctx& c) {
    OM_uint32 minor;
    if (c.gss != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &c.gss, GSS_C_NO_BUFFER);
    wipe(c.password);
    wipe(c.key);
}

}  // namespace

// Choose the mode before acquiring handles and keep it while they live. A credential acquired with
// an identity in deterministic mode has no GSSAPI credential, and a context built through GSSAPI
// has no key for deterministic signing.
SSPI_API void Sspi_setDeterministic(bool on) { gDeterministic = on; }
SSPI_API bool Sspi_isDeterministic() { return gDeterministic; }

SSPI_API int Sspi_openHandles() {
    std::lock_guard<std::mutex> l(gLock);
    return int(gCreds.size() + gCtxs.size());
}

SSPI_API SECURITY_STATUS AcquireCredentialsHandleA(const char*, const char* package, ULONG credentialUse, void*,
                                                   void* authData, void*, void*, CredHandle* credential,
                                                   TimeStamp* expiry) {
    if (!package || !credential) return SEC_E_INTERNAL_ERROR;
    Cred c;
    if (strcmp(package, "NTLM") == 0)
        c.package = Package::Ntlm;
    else if (strcmp(package, "Kerberos") == 0)
        c.package = Package::Kerberos;
    else
        return SEC_E_SECPKG_NOT_FOUND;
    if (!(credentialUse & SECPKG_CRED_OUTBOUND)) return SEC_E_NO_CREDENTIALS;
    // Without authData the default credential is used, and no password is stored.
    if (authData) {
        // Both identity layouts begin alike; the flags word tells them apart.
        auto* a = static_cast<SEC_WINNT_AUTH_IDENTITY_A*>(authData);
        if (a->Flags == SEC_WINNT_AUTH_IDENTITY_UNICODE) {
            auto* w = static_cast<SEC_WINNT_AUTH_IDENTITY_W*>(authData);
            c.user = narrow16(w->User, w->UserLength);
            c.domain = narrow16(w->Domain, w->DomainLength);
            c.password = narrow16(w->Password, w->PasswordLength);
        } else {
            c.user.assign(reinterpret_cast<char*>(a->User), a->User ? a->UserLength : 0);
            c.domain.assign(reinterpret_cast<char*>(a->Domain), a->Domain ? a->DomainLength : 0);
            c.password.assign(reinterpret_cast<char*>(a->Password), a->Password ? a->PasswordLength : 0);
        }
        c.hasIdentity = true;
    }
    // Done before gLock is taken, so other threads are not held up while GSSAPI acquires the
    // credential. A failure here leaves nothing in the map.
    if (!gDeterministic && c.hasIdentity) {
        c.gss = acquireWithPassword(c);
        if (c.gss == GSS_C_NO_CREDENTIAL) {
            wipe(c.password);
            return SEC_E_NO_CREDENTIALS;
        }
    }
    std::lock_guard<std::mutex> l(gLock);
    ULONG_PTR id = gNextId++;
    gCreds[id] = std::move(c);
    credential->dwLower = id;
    credential->dwUpper = kCredMagic;
    // The two halves form the largest signed 64-bit time, meaning no expiry.
    if (expiry) *expiry = TimeStamp{0xFFFFFFFFu, 0x7FFFFFFF};
    return SEC_E_OK;
}

SSPI_API SECURITY_STATUS InitializeSecurityContextA(CredHandle* credential, CtxtHandle* context, const char* target,
                                                    ULONG contextReq, ULONG, ULONG, SecBufferDesc* input, ULONG,
                                                    CtxtHandle* newContext, SecBufferDesc* output, ULONG* contextAttr,
                                                    TimeStamp* expiry) {
    // Held for the whole handshake step, so neither the credential nor the context can be released
    // by another thread while GSSAPI uses them.
    std::lock_guard<std::mutex> l(gLock);
    Cred* cred = findCred(credential);
    if (!cred) return SEC_E_INVALID_HANDLE;
    // A null context starts a new handshake; a non-null one must name a live context. The
    // credential must still be held for later steps too.
    Ctx* ctx = context ? findCtx(context) : nullptr;
    if (context && !ctx) return SEC_E_INVALID_HANDLE;
    bool fresh = !ctx;
    ULONG_PTR id = 0;
    if (fresh) {
        id = gNextId++;
        Ctx& c = gCtxs[id];
        c.package = cred->package;
        c.user = cred->user;
        c.domain = cred->domain;
        c.password = cred->password;
        ctx = &c;
    }
    ctx->cred = cred->gss;
    SECURITY_STATUS s = gDeterministic ? deterministicInit(*ctx, fresh, target, input, contextReq, output)
                                       : gssInit(*ctx, target, contextReq, input, output);
    // Clears the borrowed pointer so that the context does not keep one that FreeCredentialsHandle
    // may later release.
    ctx->cred = GSS_C_NO_CREDENTIAL;
    if (s != SEC_E_OK && s != SEC_I_CONTINUE_NEEDED) {
        // The caller has no handle to a context that fails on its first step, so it is removed
        // here. One that fails on a later step stays in the map until DeleteSecurityContext.
        if (fresh) {
            dropCtx(*ctx);
            gCtxs.erase(id);
        }
        return s;
    }
    if (fresh && newContext) {
        newContext->dwLower = id;
        newContext->dwUpper = kCtxMagic;
    }
    if (contextAttr) *contextAttr = contextReq;
    if (expiry) *expiry = TimeStamp{0xFFFFFFFFu, 0x7FFFFFFF};
    return s;
}

SSPI_API SECURITY_STATUS MakeSignature(CtxtHandle* context, ULONG qop, SecBufferDesc* message, ULONG seqNo) {
    (void)qop;
    std::lock_guard<std::mutex> l(gLock);
    Ctx* ctx = findCtx(context);
    if (!ctx) return SEC_E_INVALID_HANDLE;
    SecBuffer* data = bufferOfType(message, SECBUFFER_DATA);
    SecBuffer* token = bufferOfType(message, SECBUFFER_TOKEN);
    if (!data || !token || !token->pvBuffer || token->cbBuffer < kSignatureBytes) return SEC_E_INTERNAL_ERROR;
    std::string text(static_cast<const char*>(data->pvBuffer), data->cbBuffer);
    if (gDeterministic) {
        // An empty key means the handshake has not yet reached the step that derives it.
        if (ctx->key.empty()) return SEC_E_INVALID_HANDLE;
        // Puts the low 32 bits in big-endian order ahead of the data, so number 258 is hashed as
        // 00 00 01 02 and the same text signs differently under another number.
        unsigned char seq[4] = {uint8_t(seqNo >> 24), uint8_t(seqNo >> 16), uint8_t(seqNo >> 8), uint8_t(seqNo)};
        std::string mac = hmac(ctx->key, std::string(reinterpret_cast<char*>(seq), 4) + text);
        memcpy(token->pvBuffer, mac.data(), kSignatureBytes);
        token->cbBuffer = kSignatureBytes;
        return SEC_E_OK;
    }
    // GSSAPI numbers the context's messages itself; seqNo is not used there.
    OM_uint32 minor;
    gss_buffer_desc in = {text.size(), &text[0]};
    gss_buffer_desc mic = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_get_mic(&minor, ctx->gss, GSS_C_QOP_DEFAULT, &in, &mic))) return SEC_E_INTERNAL_ERROR;
    size_t n = mic.length < token->cbBuffer ? mic.length : token->cbBuffer;
    memcpy(token->pvBuffer, mic.value, n);
    token->cbBuffer = ULONG(n);
    gss_release_buffer(&minor, &mic);
    return SEC_E_OK;
}

SSPI_API SECURITY_STATUS VerifySignature(CtxtHandle* context, SecBufferDesc* message, ULONG seqNo, ULONG* qop) {
    if (qop) *qop = 0;
    SecBuffer* token = bufferOfType(message, SECBUFFER_TOKEN);
    SecBuffer* data = bufferOfType(message, SECBUFFER_DATA);
    if (!token || !token->pvBuffer || !data) return SEC_E_INTERNAL_ERROR;
    if (gDeterministic) {
        unsigned char expect[kSignatureBytes];
        // Recomputes the signature into a local buffer over the caller's data, leaving the
        // received token untouched for the comparison. MakeSignature takes gLock itself, so this
        // branch must run before the lock below.
        SecBuffer bufs[2] = {*data, {kSignatureBytes, SECBUFFER_TOKEN, expect}};
        SecBufferDesc d = {SECBUFFER_VERSION, 2, bufs};
        SECURITY_STATUS s = MakeSignature(context, 0, &d, seqNo);
        if (s != SEC_E_OK) return s;
        // The length is tested first, so a token shorter than 16 bytes is rejected without being
        // read past its end. CRYPTO_memcmp takes the same time wherever the bytes differ.
        return token->cbBuffer == kSignatureBytes && CRYPTO_memcmp(expect, token->pvBuffer, kSignatureBytes) == 0
                   ? SEC_E_OK
                   : SEC_E_MESSAGE_ALTERED;
    }
    std::lock_guard<std::mutex> l(gLock);
    Ctx* ctx = findCtx(context);
    if (!ctx) return SEC_E_INVALID_HANDLE;
    OM_uint32 minor;
    gss_buffer_desc in = {data->cbBuffer, data->pvBuffer};
    gss_buffer_desc mic = {token->cbBuffer, token->pvBuffer};
    return GSS_ERROR(gss_verify_mic(&minor, ctx->gss, &in, &mic, nullptr)) ? SEC_E_MESSAGE_ALTERED : SEC_E_OK;
}

// The caller's handle is not changed, but its number no longer resolves, so deleting it twice
// gives SEC_E_INVALID_HANDLE.
SSPI_API SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context) {
    std::lock_guard<std::mutex> l(gLock);
    Ctx* ctx = findCtx(context);
    if (!ctx) return SEC_E_INVALID_HANDLE;
    dropCtx(*ctx);
    gCtxs.erase(context->dwLower);
    return SEC_E_OK;
}

SSPI_API SECURITY_STATUS FreeContextBuffer(void* buffer) {
    free(buffer);
    return SEC_E_OK;
}

// Contexts already established can go on signing, since that needs only their own entry.
SSPI_API SECURITY_STATUS FreeCredentialsHandle(CredHandle* credential) {
    std::lock_guard<std::mutex> l(gLock);
    Cred* c = findCred(credential);
    if (!c) return SEC_E_INVALID_HANDLE;
    OM_uint32 minor;
    if (c->gss != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &c->gss);
    wipe(c->password);
    gCreds.erase(credential->dwLower);
    return SEC_E_OK;
}
