// The ICE interface for other threads: each call posts one message to an
// instance and most wait up to 3000 ms for its answer.
#include "icefsm/icefsm.h"

#include "lexer.h"
#include "sdpheaders.h"
#include "sdptok.h"
#include "sockaddr_util.h"
#include "strpool.h"

#include <glib.h>

#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

namespace {

// Valid numbers run from 0 to ICEFSM_MAX_INSTANCES - 1, so the -1 that icefsm_AllocateInstance
// returns on failure is turned away here before a message is built.
bool validInstance(int instance) { return instance >= 0 && instance < ICEFSM_MAX_INSTANCES; }

// The body is copied byte by byte into the message buffer, so T must be plain data. Pointers in
// it, such as the waiter or an out address, travel as pointers and must stay usable until the
// instance has answered.
template <typename T>
bool post(int instance, uint32_t signal, const T& body)
{
  GlobData* glob = sys_getGlobData();
  if (!glob || !validInstance(instance)) return false;
  // The instance is named as sender and receiver alike. doAllocate stores the sender as requester,
  // so the completion indication of an instance allocated from here comes back to the instance
  // itself, which ignores it.
  const FsmAddr self{SPEC_ice_fsm, uint32_t(instance)};
  MsgBuf* buf = sys_getBuf(glob, self, sizeof(T));
  if (!buf) return false;
  memcpy(fsm_msgData(buf), &body, sizeof(T));
  if (!sys_postMsg(glob, signal, self.specId, self.instance, self.specId, self.instance, buf)) {
    sys_freeBuf(buf);
    return false;
  }
  return true;
}

// Posts the request with a fresh waiter and waits for the answer.
template <typename T>
int call(int instance, uint32_t signal, T& body, int preset)
{
  if (!validInstance(instance)) return preset;
  Waiter* w = fsm_createWaiter(preset);
  body.waiter = w;
  if (!post(instance, signal, body)) {
    // A request that was not posted gets no answer from the loop thread, so the waiter is
    // completed here and the wait of 0 ms just collects the preset.
    fsm_completeWaiter(w, preset);
    return fsm_wait(w, 0);
  }
  return fsm_wait(w, ICEFSM_WAIT_MS);
}

// Null or empty text leaves the address zeroed. addLocal sees no IP family in it and skips that
// candidate.
void toSockaddr(const char* text, sockaddr_storage* out)
{
  memset(out, 0, sizeof *out);
  if (text && *text) sockaddr_initFromString(reinterpret_cast<sockaddr*>(out), text);
}

// Decodes ":value" with one of the attribute readers into out.
bool decodeAttr(const char* fromColon, bool password, char* out, size_t size)
{
  std::string text(fromColon);
  char errBuf[200], poolBuf[1024];
  StrPool errPool, pool;
  StrPool_init(&errPool, errBuf, sizeof errBuf);
  StrPool_init(&pool, poolBuf, sizeof poolBuf);
  Lexer lx;
  Lexer_init(&lx, &text[0], uint32_t(text.size()), &sdptok_table, &errPool);
  SdpTextAttr v{};
  const bool ok = password ? SdpAttr_parseIcePwd(&v, &lx, &pool) : SdpAttr_parseIceUfrag(&v, &lx, &pool);
  // The value needs one byte more for its terminator, so a length equal to size is refused instead
  // of cut.
  if (!ok || !v.text || v.length == 0 || v.length >= size) return false;
  memcpy(out, v.text, v.length);
  out[v.length] = 0;
  return true;
}

}  // namespace

// Accepts a whole attribute line or the bare value. For "a=ice-ufrag:abcd" the prefix has 12
// characters and decoding starts at offset 11, so the reader gets ":abcd" with its colon. Plain
// "abcd" is copied as it stands.
bool icefsm_credentialValue(const char* text, bool password, char* out, size_t size)
{
  if (!text || !out || size == 0) return false;
  const char* prefix = password ? "a=ice-pwd:" : "a=ice-ufrag:";
  if (strncmp(text, prefix, strlen(prefix)) == 0) return decodeAttr(text + strlen(prefix) - 1, password, out, size);
  const size_t n = strlen(text);
  if (n == 0 || n >= size) return false;
  memcpy(out, text, n + 1);
  return true;
}

// Compares four letters without regard to case, so "relay" and "RELA" both give 3. Null or unknown
// text gives 0.
int icefsm_candidateTypeOfText(const char* type)
{
  if (!type) return 0;
  if (strncasecmp(type, "host", 4) == 0) return 1;
  if (strncasecmp(type, "rflx", 4) == 0 || strncasecmp(type, "srfl", 4) == 0) return 2;
  if (strncasecmp(type, "prfl", 4) == 0) return 4;
  if (strncasecmp(type, "rela", 4) == 0) return 3;
  return 0;
}

int icefsm_AllocateInstance(void* userData, IcefsmCompletionCb cb)
{
  for (int i = 0; i < ICEFSM_MAX_INSTANCES; ++i) {
    if (!icefsm_claim(i)) continue;
    ICE_ALLOCATE_REQ req{};
    req.manglingDetection = 1;
    req.userData = userData;
    req.callback = cb;
    if (call(i, ICE_Allocate_Req, req, 0) == 1) return i;
    // The first slot claimed decides the outcome; no other slot is tried. If the instance answers
    // too late, doAllocate finds its waiter given up and goes back to Idle.
    icefsm_release(i);
    return -1;
  }
  return -1;
}

// Returns without waiting. The slot can be claimed again once the instance has handled ICE_Free
// and cleared its allocated flag.
void icefsm_Free(int instance)
{
  const uint8_t unused = 0;
  post(instance, ICE_Free, unused);
}

// One call describes one component: 1 for RTP, 2 for RTCP. Add RTP first, because addLocal creates
// the media stream on the RTP call.
bool icefsm_AddLocalMedialineAttributes(int instance, int mediaLine, bool rtp, const char* host,
                                        const char* reflexive, const char* relay, int defaultType, bool relayRequired)
{
  if (!host || !reflexive || !relay) return false;
  g_debug("adding (%s) candidate to medialine %d: host %s, rflx %s, relay %s\n", rtp ? "RTP" : "RTCP", mediaLine, host,
          reflexive, relay);
  ICE_ADD_LOCAL_ATTRIBUTES req{};
  req.mediaLine = mediaLine;
  toSockaddr(host, &req.host);
  toSockaddr(reflexive, &req.reflexive);
  toSockaddr(relay, &req.relay);
  req.defaultType = defaultType;
  req.rtp = rtp;
  req.relayRequired = relayRequired;
  return call(instance, ICE_Add_Local_Attributes, req, 0) == 1;
}

bool icefsm_AddingLocalMedialinesCompleted(int instance)
{
  ICE_WAITER_ONLY req{};
  return call(instance, ICE_Add_Local_Attributes_Complete, req, 0) == 1;
}

bool icefsm_AddingRemoteMedialinesCompleted(int instance)
{
  ICE_WAITER_ONLY req{};
  return call(instance, ICE_Add_Remote_Attributes_Complete, req, 0) == 1;
}

// Returns the index of the new remote media line, to be passed as mediaLine when its candidates
// are added, or -1. Zero is therefore a success.
int icefsm_SetRemoteMedialineUfragAndPassword(int instance, const char* defaultIp, const char* ufrag,
                                              const char* password)
{
  auto req = std::unique_ptr<ICE_SET_REMOTE_UFRAG_PASS>(new ICE_SET_REMOTE_UFRAG_PASS{});
  if (!defaultIp || !sockaddr_initFromString(reinterpret_cast<sockaddr*>(&req->defaultAddr), defaultIp)) return -1;
  if (!icefsm_credentialValue(ufrag, false, req->ufrag, sizeof req->ufrag)) return -1;
  if (!icefsm_credentialValue(password, true, req->password, sizeof req->password)) return -1;
  const int result = call(instance, ICE_Set_Remote_Ufrag_Pass, *req, -1);
  // Clears the password in the request before its heap memory is freed.
  memset(req->password, 0, sizeof req->password);
  return result;
}

bool icefsm_AddRemoteMedialineAttributes(int instance, int mediaLine, const char* foundation, int componentId,
                                         uint32_t priority, const char* address, int port, int type)
{
  ICE_ADD_REMOTE_ATTRIBUTES req{};
  req.mediaLine = mediaLine;
  g_strlcpy(req.foundation, foundation ? foundation : "", sizeof req.foundation);
  req.componentId = componentId;
  req.priority = priority;
  g_strlcpy(req.address, address ? address : "", sizeof req.address);
  req.port = port;
  req.type = type;
  return call(instance, ICE_Add_Remote_Attributes, req, 0) == 1;
}

bool icefsm_AddRemoteMedialineAttributesStr(int instance, int mediaLine, const char* foundation, int componentId,
                                            uint32_t priority, const char* address, int port, const char* type)
{
  return icefsm_AddRemoteMedialineAttributes(instance, mediaLine, foundation, componentId, priority, address, port,
                                             icefsm_candidateTypeOfText(type));
}

bool icefsm_AddRemoteMedialineAttributeLine(int instance, int mediaLine, const char* line)
{
  static const char kPrefix[] = "a=candidate:";
  if (!line || strncmp(line, kPrefix, sizeof kPrefix - 1) != 0) return false;
  // The prefix array is 13 bytes with its terminator, so offset 11 is the colon, which the
  // attribute reader expects. At most 1023 characters are taken.
  std::string text(line + sizeof kPrefix - 2, strnlen(line + sizeof kPrefix - 2, 1023));
  char errBuf[200], poolBuf[200];
  StrPool errPool, pool;
  StrPool_init(&errPool, errBuf, sizeof errBuf);
  StrPool_init(&pool, poolBuf, sizeof poolBuf);
  Lexer lx;
  Lexer_init(&lx, &text[0], uint32_t(text.size()), &sdptok_table, &errPool);
  SdpCandidateAttr c{};
  if (!SdpAttr_parseCandidate(&c, &lx, &pool) || !c.foundation || !c.addr) return false;
  const std::string foundation(c.foundation, c.foundationLength), address(c.addr, c.addrLength);
  return icefsm_AddRemoteMedialineAttributes(instance, mediaLine, foundation.c_str(), int(c.component), c.priority,
                                             address.c_str(), c.port, c.type);
}

// No answer comes back. Null is sent as empty text, which drops the remote description held by the
// instance.
void icefsm_SetRemoteSdp(int instance, const char* sdp)
{
  auto req = std::unique_ptr<ICE_SDP_TEXT>(new ICE_SDP_TEXT{});
  g_strlcpy(req->sdp, sdp ? sdp : "", sizeof req->sdp);
  post(instance, ICE_Set_Remote_Sdp, *req);
}

// The result is a copy made by writeText with g_strdup; the caller releases it with g_free. Null
// means no such line or no candidates.
char* icefsm_GetAllCandidatesForMedialine(int instance, int mediaLine)
{
  char* out = nullptr;
  ICE_GET_CANDIDATES req{};
  req.mediaLine = mediaLine;
  req.out = &out;
  if (call(instance, ICE_Get_Candidates, req, 0) != 1) return nullptr;
  return out;
}

IcefsmConclusion icefsm_GetConclusion(int instance, int mediaLine)
{
  IcefsmConclusion out{};
  ICE_GET_CONCLUSION req{};
  req.mediaLine = mediaLine;
  req.out = &out;
  if (call(instance, ICE_Get_Conclusion, req, 0) != 1) return IcefsmConclusion{};
  return out;
}

void icefsm_Start(int instance, bool forceTcpRelay) { post(instance, ICE_Start, ICE_START{forceTcpRelay}); }
