// ICE for one call per instance (species ice_fsm, ten instances) and the
// functions through which other threads reach an instance.
#pragma once

#include "fsm/fsm.h"
#include "icelib.h"

#include <sys/socket.h>

#include <cstdint>

enum IceSignal : uint32_t {
  ICE_Allocate_Req = 0x90000,
  ICE_Set_Local_Sdp = 0x90001,
  ICE_Add_Local_Attributes = 0x90002,
  ICE_Add_Local_Attributes_Complete = 0x90003,
  ICE_Set_Remote_Sdp = 0x90004,
  ICE_Set_Remote_Ufrag_Pass = 0x90005,
  ICE_Add_Remote_Attributes = 0x90006,
  ICE_Add_Remote_Attributes_Complete = 0x90007,
  ICE_Get_Candidates = 0x90008,
  ICE_Get_Conclusion = 0x90009,
  ICE_Start = 0x9000a,
  ICE_Stop = 0x9000b,
  ICE_Restart = 0x9000c,
  // 0x9000d ICE_STUN_Binding_Request_Ind and 0x9000e ICE_STUN_Binding_Cnf come
  // from the connection handler (connhandler.h).
  ICE_Free = 0x9000f,
  ICE_Lib_TickTimer = 0x90010,
  ICE_Media_Timeout = 0x90011,
  ICE_Completed_Ind = 0x90012,
  ICE_Connectivity_Checks_Complete = 0x90013,
  ICE_Update_Req = 0x90014,
  ICE_Update_Req_Cont = 0x90015,
  ICE_Update_Res = 0x90016,
  ICE_Update_Res_Cont = 0x90017,
  ICE_Update_Cnf = 0x90018,
  ICE_Update_Cnf_Cont = 0x90019,
  ICE_Update_Ind = 0x9001a,
  ICE_Update_Ind_Cont = 0x9001b,
};

#define ICEFSM_MAX_INSTANCES 10
#define ICEFSM_SDP_SIZE 20000
#define ICEFSM_WAIT_MS 3000
#define ICEFSM_ADDR_TEXT 100

typedef void (*IcefsmCompletionCb)(void* userData, int requesterValue);

struct Waiter;

struct ICE_ALLOCATE_REQ {
  Waiter* waiter;
  uint8_t manglingDetection;
  // Kept by the instance on the loop thread before it confirms.
  void* userData;
  IcefsmCompletionCb callback;
};
struct ICE_SET_LOCAL_SDP {
  int requesterValue;
  char sdp[ICEFSM_SDP_SIZE];
  uint8_t controlling;
};
struct ICE_ADD_LOCAL_ATTRIBUTES {
  Waiter* waiter;
  int mediaLine;
  sockaddr_storage host;
  sockaddr_storage reflexive;
  sockaddr_storage relay;
  int defaultType;
  uint8_t rtp;
  uint8_t relayRequired;
};
struct ICE_WAITER_ONLY {
  Waiter* waiter;
};
struct ICE_SDP_TEXT {
  char sdp[ICEFSM_SDP_SIZE];
};
struct ICE_SET_REMOTE_UFRAG_PASS {
  Waiter* waiter;
  sockaddr_storage defaultAddr;
  char ufrag[257];
  char password[512];
};
struct ICE_ADD_REMOTE_ATTRIBUTES {
  Waiter* waiter;
  int mediaLine;
  char foundation[33];
  int componentId;
  uint32_t priority;
  char address[100];
  int port;
  int type;
};
// ICE_Get_Candidates: the text is copied into *out (g_malloc'd, the caller
// frees it) under the waiter's lock.
struct ICE_GET_CANDIDATES {
  Waiter* waiter;
  int mediaLine;
  char** out;
};

// The concluded local candidates of a media line.
struct IcefsmConclusion {
  int rtpPort;
  char rtpAddress[ICEFSM_ADDR_TEXT];
  int rtcpPort;
  char rtcpAddress[ICEFSM_ADDR_TEXT];
};
struct ICE_GET_CONCLUSION {
  Waiter* waiter;
  int mediaLine;
  IcefsmConclusion* out;
};
struct ICE_START {
  uint8_t forceTcpRelay;
};

// ICE_Update_Req: the update flag asks for the remote candidates in the
// reduced text (the controlling side's updated offer).
struct ICE_UPDATE_REQ {
  int requesterValue;
  char sdp[ICEFSM_SDP_SIZE];
  uint8_t updateFlag;
};
// ICE_Update_Res, ICE_Update_Cnf, ICE_Update_Ind and the four _Cont replies.
struct ICE_UPDATE_TEXT {
  int requesterValue;
  char sdp[ICEFSM_SDP_SIZE];
};

struct IcefsmConclusionRecord {
  ICE_CANDIDATE rtp;
  ICE_CANDIDATE rtcp;
  uint8_t valid;
};
struct ICE_COMPLETED_IND {
  int requesterValue;
  IcefsmConclusionRecord conclusion[ICELIB_MAX_NO_OF_MEDIALINES];
  int concludedLines;
  const ICELIB_REMOTE_CANDIDATES* remote[ICELIB_MAX_NO_OF_MEDIALINES];
  char kind[5];  // "Host", "Rflx", "Relay" or empty; not terminated at 5
};

extern const SPEC_DESC ice_fsm_specDesc;

// ---- the interface (any thread but the loop thread) ----------------------------------
int icefsm_AllocateInstance(void* userData, IcefsmCompletionCb cb);
void icefsm_Free(int instance);
bool icefsm_AddLocalMedialineAttributes(int instance, int mediaLine, bool rtp, const char* host,
                                        const char* reflexive, const char* relay, int defaultType,
                                        bool relayRequired);
bool icefsm_AddingLocalMedialinesCompleted(int instance);
bool icefsm_AddingRemoteMedialinesCompleted(int instance);
int icefsm_SetRemoteMedialineUfragAndPassword(int instance, const char* defaultIp, const char* ufrag,
                                              const char* password);
bool icefsm_AddRemoteMedialineAttributes(int instance, int mediaLine, const char* foundation, int componentId,
                                         uint32_t priority, const char* address, int port, int type);
bool icefsm_AddRemoteMedialineAttributesStr(int instance, int mediaLine, const char* foundation, int componentId,
                                            uint32_t priority, const char* address, int port, const char* type);
bool icefsm_AddRemoteMedialineAttributeLine(int instance, int mediaLine, const char* line);
void icefsm_SetRemoteSdp(int instance, const char* sdp);
// The candidate lines of a media line, or null; the caller frees the text
// with g_free.
char* icefsm_GetAllCandidatesForMedialine(int instance, int mediaLine);
IcefsmConclusion icefsm_GetConclusion(int instance, int mediaLine);
void icefsm_Start(int instance, bool forceTcpRelay);

// Helpers shared with tests: the type of a candidate type text, and a value
// taken from a bare value or its whole "a=ice-ufrag:"/"a=ice-pwd:" line.
int icefsm_candidateTypeOfText(const char* type);
bool icefsm_credentialValue(const char* text, bool password, char* out, size_t size);
// The instance's allocated flag (tests), and its release by the instance.
bool icefsm_isAllocated(int instance);
// Claims a free instance atomically (two threads never take one instance).
bool icefsm_claim(int instance);
void icefsm_release(int instance);
