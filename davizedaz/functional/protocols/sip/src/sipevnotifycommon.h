// Pieces the out-of-dialog senders share (SipEvNotify, SipOoSessionInfo,
// SipService): the parts of a request they build themselves, the credential
// step from a kept challenge, and readers of the answers' headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fsm/fsm.h"
#include "netaddr.h"
#include "sip/sipauth.h"
#include "sip/sipconfig.h"
#include "sip/siputil.h"
#include "sipmsg/sipmsg.h"

// The transport's local address of an IP version (1 IPv6, else IPv4); the
// any-address and an unknown one read as the loopback address.
void SipEvCommon_localAddr(int ipVersion, NetAddr* out);
// Its text as a URL host (IPv6 in brackets).
std::string SipEvCommon_localAddrText(int ipVersion);
// The user agent's profile-0 authentication context; null when none is known.
SipAuthContext* SipEvCommon_authContext();

// From or To: host "localhost" until the URI decodes into it; tag when not
// empty. False when the URI did not decode (the header is there regardless).
bool SipEvCommon_setParty(SipMsg* msg, int id, const char* uri, const char* tag);
// The Request-URI from a text; false when it does not decode.
bool SipEvCommon_setRequestUri(SipMsg* msg, const char* uri);
void SipEvCommon_setCSeq(SipMsg* msg, int32_t number, int method);
void SipEvCommon_setCallId(SipMsg* msg, const char* callId);
void SipEvCommon_setNumber(SipMsg* msg, int id, uint32_t value);
// One header from its value text; false when the text does not decode.
bool SipEvCommon_addText(SipMsg* msg, int id, const char* text);
// The Contact the user agent would write for the configuration.
bool SipEvCommon_addContact(SipMsg* msg, const SipConfig* config, int ipVersion);
// One Via with a new branch for the local address of the IP version.
bool SipEvCommon_addVia(SipMsg* msg, int ipVersion);
// Content-Type (with the boundary) and the body text; an empty body is still set.
void SipEvCommon_setBody(SipMsg* msg, const SipBody* body);
// Authorization from a kept challenge into the request; false when none could be made.
bool SipEvCommon_answerChallenge(SipMsg* request, const SipMsg* challenge, SipAuthState* state);

// Readers of a received message.
bool SipEvCommon_number(const SipMsg* msg, int id, int32_t* out);
// The value of a text header or the leading text of a text-with-parameters one; "" when absent.
const char* SipEvCommon_text(const SipMsg* msg, int id);
const char* SipEvCommon_param(const SipMsg* msg, int id, const char* name);
const char* SipEvCommon_tag(const SipMsg* msg, int id);
bool SipEvCommon_cseq(const SipMsg* msg, int32_t* number);
std::string SipEvCommon_uri(const SipMsg* msg, int id);
std::string SipEvCommon_requestUri(const SipMsg* msg);

void SipEvCommon_copyText(char* to, size_t size, const char* from);
// Whether the text contains the other (an empty other is contained by anything).
bool SipEvCommon_contains(const char* text, const char* part);
