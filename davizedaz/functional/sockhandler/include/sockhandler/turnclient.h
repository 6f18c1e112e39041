// TURN client: passive instances that obtain and keep relayed addresses
// (RFC 5766, long-term credentials, RFC 6156 families). Driven by calls:
// allocations, permissions and channels start here, responses arrive through
// turnclient_handleResponse, time through turnclient_tick; requests leave
// through the send function of each allocation. Standard mode only in this
// build (the connection manager never asks for the Microsoft mode).
#pragma once

#include "stunlib.h"

#include <sys/socket.h>

#include <cstdint>

#define TURNCLIENT_MAX_INSTANCES 50
#define TURNCLIENT_TICK_MS 50
#define TURNCLIENT_MAX_PEERS 10
#define TURNCLIENT_MAX_REDIRECTS 3

enum TurnResult {
  TurnResult_Empty = 0,
  TurnResult_AllocOk = 1,
  TurnResult_AllocFailNoAnswer = 3,
  TurnResult_AllocErrorResp = 4,
  TurnResult_CreatePermissionOk = 5,
  TurnResult_CreatePermissionNoAnswer = 7,
  TurnResult_AllocQuotaReached = 8,
  TurnResult_CreatePermissionErrorResp = 9,
  TurnResult_ChanBindOk = 10,
  TurnResult_ChanBindErrorResp = 11,
  TurnResult_ChanBindFailNoAnswer = 12,
  TurnResult_SetActiveDestOk = 13,
  TurnResult_SetActiveDestErrorResp = 14,
  TurnResult_SetActiveDestFailNoAnswer = 15,
  TurnResult_RefreshFail = 16,
  TurnResult_RefreshFailNoAnswer = 17,
  TurnResult_RelayReleaseComplete = 18,
  TurnResult_RelayReleaseFailed = 19,
  TurnResult_AllocUnauthorised = 21,
};

enum TurnState {
  TURN_STATE_Idle = 0,
  TURN_STATE_WaitAllocRespNotAut = 1,
  TURN_STATE_WaitAllocResp = 2,
  TURN_STATE_Allocated = 3,
  TURN_STATE_WaitAllocRefreshResp = 4,
  TURN_STATE_WaitChanBindResp = 5,
  TURN_STATE_WaitCreatePermResp = 6,
  TURN_STATE_WaitActiveDestResp = 7,
  TURN_STATE_WaitReleaseResp = 8,
};

struct TurnCallBackData {
  TurnResult turnResult;
  int instance;  // which allocation the result is about
  sockaddr_storage activeTurnServerAddr;
  sockaddr_storage rflxAddr;
  sockaddr_storage relAddr;
  uint64_t token;
};

// (socket handle, bytes, length, server, user data, redirect flag)
typedef void (*TURN_SEND_FUNC)(int sockHandle, const uint8_t* buf, int len, const sockaddr* dest, void* userCtx,
                               bool redirect);
typedef void (*TURNCB)(void* userCtx, TurnCallBackData* data);
typedef void (*TURN_INFO_FUNC)(int level, const char* text);

bool turnclient_init(uint32_t threadCtx, int maxInstances, int tickMsec, TURN_INFO_FUNC logFunc, bool multithread,
                     const char* softwareName);
void turnclient_shutdown(uint32_t threadCtx);
// family: AF_UNSPEC (none), AF_INET or AF_INET6. Returns the instance or -1.
int startAllocateTransaction(uint32_t threadCtx, void* userCtx, const sockaddr* server, const char* user,
                             const char* password, int sockHandle, int family, TURN_SEND_FUNC sendFunc,
                             const uint32_t* intervals, TURNCB cb, TurnCallBackData* cbData, bool msftMode,
                             bool evenPort, uint32_t token0, uint32_t token1, bool reliable);
bool turnclient_createPermission(uint32_t threadCtx, int inst, int count, const sockaddr* const* peers);
bool turnclient_bindChannel(uint32_t threadCtx, int inst, uint16_t channel, const sockaddr* peer);
void turnclient_release(uint32_t threadCtx, int inst);
// inst -1: find the instance by the last request's transaction id. from: the
// datagram's source, which must be the server; null for a response read from
// the stream to the server. Returns true when the response was handed to an
// instance.
bool turnclient_handleResponse(uint32_t threadCtx, int inst, const StunMsg* msg, const uint8_t* raw, size_t rawLen,
                               const sockaddr* from = nullptr);
void turnclient_tick(uint32_t threadCtx);
// Send indication with XOR-PEER-ADDRESS and DATA into out; data null: the data
// already sits where DATA's value goes (out + 36 for IPv4, out + 48 for IPv6).
uint32_t turnclient_encodeSendIndication(uint8_t* out, const uint8_t* data, uint32_t outSize, uint32_t dataLen,
                                         const sockaddr* peer, bool msftMode, uint32_t threadCtx, int inst);
bool TurnClientGetActiveTurnServerAddr(uint32_t threadCtx, int inst, sockaddr_storage* out);
int TurnClientGetSendReqHdrSize(uint32_t threadCtx, int inst);
int turnclient_instanceState(uint32_t threadCtx, int inst);
