// Internals of the authentication component shared with its tests.
#pragma once

#include <string>

#include "sip/sipauth.h"

// Tests fix the cnonce so that known answers can be checked; null restores
// the random one.
void sipauth_setFixedCnonce(const char* cnonce);

// Advances an 8-digit lower-case hexadecimal nonce count in place.
void sipauth_advanceNonceCount(char nonceCount[SIPAUTH_NONCE_COUNT_SIZE]);

// The NTLM and Kerberos legs called by the scheme dispatcher.
bool sipauth_ntlmStep(const SipMsg* msg, SipAuthContext* ctx, SipAuthState* state, int hdrId, int index);
bool sipauth_kerberosBuild(const SipMsg* msg, SipAuthContext* ctx, SipAuthState* state, int hdrId, int index);
// handleResponse for an NTLM state at step 2.
bool sipauth_ntlmAccepted(const SipMsg* response, SipAuthContext* ctx, SipAuthState* state);
// Header helpers shared by the legs.
void sipauth_clearHeader(SipAuthHeader* h);
void sipauth_copyHeader(SipAuthHeader* dst, const SipAuthHeader* src);
void sipauth_setGState(SipAuthContext* ctx, int state);
// Signature text of a message (without the leading scheme element's peers).
std::string sipauth_signatureText(const SipMsg* msg, const char* crand, const char* cnum, const char* realm,
                                  const char* targetname);
