// Answers to SIP authentication challenges (401 WWW-Authenticate, 407
// Proxy-Authenticate) for every request the stack sends: the choice of
// scheme, the state kept per request and per profile, and HTTP Digest.
// Plain functions on the caller's thread; no secret is ever logged.
#pragma once

#include <cstdint>

#include "sipmsg/sipmsg.h"

#define SIPAUTH_POOL_SIZE 6000
#define SIPAUTH_NUM_CREDENTIALS 5
#define SIPAUTH_NONCE_COUNT_SIZE 9
// Longest text taken from a challenge parameter; longer ones are refused.
#define SIPAUTH_MAX_VALUE 255

enum SipAuthMode { SIPAUTH_MODE_NONE = 0, SIPAUTH_MODE_NTLM = 1, SIPAUTH_MODE_DIGEST = 2, SIPAUTH_MODE_KERBEROS = 3 };

enum SipAuthStep {
    SIPAUTH_STEP_NONE = 0,
    SIPAUTH_STEP_ANSWERED = 1,
    SIPAUTH_STEP_SECOND = 2,
    SIPAUTH_STEP_DONE = 3,
};

enum SipAuthGState {
    SIPAUTH_G_CLEARED = 0,
    SIPAUTH_G_IDLE = 1,
    SIPAUTH_G_NTLM_RUNNING = 2,
    SIPAUTH_G_NTLM_ESTABLISHED = 3,
    SIPAUTH_G_DIGEST_RUNNING = 4,
    SIPAUTH_G_DIGEST_ACCEPTED = 5,
    SIPAUTH_G_KERBEROS_RUNNING = 6,
    SIPAUTH_G_KERBEROS_OTHER = 7,
};
const char* SipAuthGState_name(int state);

// Where a built header goes: a header id, or -1 for none.
#define SIPAUTH_TYPE_NONE (-1)

struct SipAuthHeader {
    int32_t eType;
    SipHdrAuth hdr;
    StrPool pool;
    alignas(8) char aPoolBuf[SIPAUTH_POOL_SIZE];
};

struct SipAuthState {
    int32_t eMode;
    int32_t step;
    SipAuthHeader header;
    char nonceCount[SIPAUTH_NONCE_COUNT_SIZE];
    // Stale challenges answered in a row; bounded so that a server cannot
    // keep a request in a challenge loop.
    int32_t staleRestarts;
};

struct SipAuthCredential {
    uint8_t inUse;
    char user[512];
    char domain[65];
    char password[512];
    char realm[64];
};

// The NTLM side of a context: credentials and the security context that
// signs messages once the handshake is done.
struct NtlmContext {
    char password[257];
    int32_t hContext[2];  // -1/-1: none held
    char workstation[65];
    char user[257];
    char domain[65];
};

struct KerberosCredentials {
    char user[257];
    char password[257];
    char domain[129];
};

struct SipAuthContext {
    int32_t gState;
    NtlmContext ntlm;
    KerberosCredentials kerberos;
    SipAuthHeader signature;
    int32_t signatureType;
    SipAuthCredential credentials[SIPAUTH_NUM_CREDENTIALS];
    char user[65];
    char password[65];
    char realm[SIPAUTH_MAX_VALUE + 1];
    char nonce[SIPAUTH_MAX_VALUE + 1];
    // Ours are 32 digits; room for longer ones of published examples.
    char cnonce[65];
    char qop[31];
    // RFC 7616 names, "SHA-512-256-sess" the longest.
    char algorithm[20];
    // Server quirk: a nonce of exactly 64 characters is followed directly by
    // the cnonce in the response computation. Off unless configured.
    uint8_t bNonce64Quirk;
};

struct SipServerQuirks;

void SIPAUTH_init(SipAuthContext* ctx);
// Takes the switches of the configuration's server-quirk words that the
// context acts on (the 64-character nonce form); the user agent calls it
// with every configuration it activates, beside SIPAUTH_copyCredentials.
void SIPAUTH_setServerQuirks(SipAuthContext* ctx, const SipServerQuirks* quirks);
void SIPAUTH_copyCredentials(SipAuthContext* ctx, const SipAuthCredential creds[SIPAUTH_NUM_CREDENTIALS]);
void SIPAUTH_setCredentials(SipAuthContext* ctx, const char* user, const char* domain, const char* password,
                            const char* workstation);
void SIPAUTH_resetState(SipAuthState* state);
void SIPAUTH_resetNonceCount(SipAuthState* state);
bool SIPAUTH_isDigest(const SipAuthState* state);

// challenge: the 401 or 407; body: of the request to be re-sent ("" for none).
// True when the state holds an authorization header to send.
bool SIPAUTH_handleChallenge(const SipMsg* challenge, SipAuthContext* ctx, SipAuthState* state, const char* body);
// Negative when the message has no room, 0 for no header, 1 when added.
int SIPAUTH_Msg_addAuth(SipMsg* msg, const SipAuthHeader* header);
bool SIPAUTH_handleResponse(const SipMsg* response, SipAuthContext* ctx, SipAuthState* state);
void SIPAUTH_reset403(SipAuthState* state);
void SIPAUTH_clearSignature(SipAuthContext* ctx);

// Scheme choice among the challenges of one response: a SipAuthMode, with
// the header id and index of the chosen challenge.
int SIPAUTH_pickScheme(const SipMsg* challenge, int triedLast, int* hdrId, int* index);
bool SIPAUTH_isStale(const SipMsg* response);

// The request-digest in lower-case hexadecimal (32 to 128 digits) into out;
// advances the nonce count and draws a new cnonce. False for an algorithm
// that is not supported or a buffer that is too small.
bool SIPAUTH_digestResponse(SipAuthContext* ctx, const char* method, const char* uri, const char* body,
                            const char* realm, char nonceCount[SIPAUTH_NONCE_COUNT_SIZE], char* out, size_t outSize);
void SIPAUTH_newCnonce(SipAuthContext* ctx);
// Whether the Digest algorithm name is one we can answer.
bool SIPAUTH_digestAlgorithmKnown(const char* name);

// NTLM and Kerberos (tokens and signatures through the security-support layer).
int NTLM_setCredentials(NtlmContext* ntlm, const char* user, const char* password, const char* domain,
                        const char* workstation);
int KERBEROS_setCredentials(KerberosCredentials* krb, const char* user, const char* password, const char* domain);
void SSPI_deleteContext(NtlmContext* ntlm);
// Length of the Base64 AUTHENTICATE token written to out, or -1.
int NTLM_createResponseData(NtlmContext* ntlm, const char* realm, const char* target, const char* challenge, char* out,
                            int outSize);
// 32 upper-case hexadecimal digits of the text's signature (empty on failure); the length written.
int NTLM_makeSignature(NtlmContext* ntlm, const char* text, char out[33]);
// Length of the Base64 Kerberos token, -1 on a security-layer failure, -3 on a missing argument.
int KERBEROS_createRequestData(KerberosCredentials* krb, const char* realm, const char* target, char* out, int outSize);
// Adds the NTLM signature header to a message about to be sent, when the
// context has an NTLM security association.
void SIPAUTH_signMessage(SipMsg* msg, SipAuthContext* ctx);
// The process-wide signature counter (signatures made so far).
uint32_t SIPAUTH_signatureCount();
