// STUN binding client: the Binding transactions of ICE connectivity checks
// (retransmitted on the owner's tick), the Binding success responses that
// answer the peer's checks, and reading an incoming check. A passive table of
// instances per thread context; the owner sends through its send function.
#pragma once

#include "stunlib.h"

#include <sys/socket.h>

#include <cstdint>

#define STUNCLIENT_MAX_THREAD_CTX 4
#define STUNCLIENT_MAX_RETRANSMITS 9
#define STUNCLIENT_REQ_BUFFER 1024
#define STUNCLIENT_MAX_USERNAME 299
#define STUNCLIENT_MAX_PASSWORD 511
#define STUNCLIENT_ADDR_TEXT 100
#define STUNCLIENT_REQINFO_USERNAME 260

enum StunClientState { StunClientState_Idle = 0, StunClientState_WaitBindResp = 1, StunClientState_Cancelled = 2 };

enum StunResult {
  StunResult_BindOk = 0,
  StunResult_BindFail = 1,         // error response
  StunResult_BindFailNoAnswer = 2, // intervals used up
  StunResult_BindCancelled = 4,
  StunResult_BindOkNoXorMapped = 6,
};

// (owner context, bytes, length, destination, address size 128, owner value, 0)
typedef void (*STUN_SENDFUNC)(void* ownerCtx, const uint8_t* buf, int len, const sockaddr* dest, int addrSize,
                              uint32_t ownerValue, int flags);
// Log sink: level 2 traces, 1 errors, 0 results.
typedef void (*STUN_INFO_FUNC)(int level, const char* text);

struct StunCallBackData {
  StunMsgId msgId;
  int stunResult;  // StunResult
  char rflxAddr[STUNCLIENT_ADDR_TEXT];
  int rflxPort;
  sockaddr_storage srcAddr;       // of the response
  sockaddr_storage transSrcAddr;  // of the transaction
  uint16_t errorCode;             // of an error response (class * 100 + number), else 0
};
// Called with the owner context of the transaction and its result record.
typedef void (*STUNCB)(void* userData, StunCallBackData* data);

// The fields of an incoming check that ICE needs.
struct StunClientBindReqInfo {
  StunMsgId transactionId;
  bool fromRelay;
  char ufrag[STUNCLIENT_REQINFO_USERNAME];
  uint32_t priority;
  bool useCandidate;
  bool iceControlling;
  bool iceControlled;
  uint64_t tieBreaker;
};

// Relayed checks and responses: wraps a STUN message for the peer into what
// goes to the relay's TURN server (a Send indication or ChannelData of the TURN
// client that turnInst names) and gives that server; 0 when it cannot. The
// owner of the TURN client registers it (process-wide).
typedef uint32_t (*STUN_RELAY_WRAP)(void* turnInst, const uint8_t* msg, uint32_t len, const sockaddr* peer,
                                    uint8_t* out, uint32_t outSize, sockaddr_storage* server);
void StunClient_setRelayWrap(STUN_RELAY_WRAP wrap);
bool StunClient_Init(uint32_t threadCtx, int maxInstances, int tickMsec, STUN_INFO_FUNC logFunc, bool multithread,
                     const char* softwareName);
void StunClient_free(uint32_t threadCtx);

// Returns the instance number, or -1. intervals: up to 9 values ended by 0, or
// null for 100, 200, 400, 800, 1600, 1600, 1600, 1600, 1600 ms.
int StunClient_startBindTransaction(uint32_t threadCtx, void* ownerCtx, const sockaddr* dest, const sockaddr* src,
                                    bool useRelay, const char* ufrag, const char* password, uint32_t priority,
                                    bool useCandidate, bool iceControlling, bool iceControlled, uint64_t tieBreaker,
                                    StunMsgId transactionId, void* turnInst, STUN_SENDFUNC sendFunc,
                                    const uint32_t* intervals, STUNCB cb, StunCallBackData* cbData,
                                    uint32_t ownerValue);
void StunClient_HandleTick(uint32_t threadCtx);
// msg decoded from raw[0..rawLen); the raw bytes carry its MESSAGE-INTEGRITY
// and FINGERPRINT. Returns the instance number, or -1.
int StunClient_HandleIncResp(uint32_t threadCtx, const StunMsg* msg, const uint8_t* raw, size_t rawLen,
                             const sockaddr* srcAddr);
int StunClient_cancelBindingTransaction(uint32_t threadCtx, StunMsgId transactionId);
bool StunClient_sendConnectivityBindingResp(uint32_t threadCtx, void* ownerCtx, uint32_t ownerValue,
                                            StunMsgId transactionId, const char* username, const char* password,
                                            const sockaddr* mappedAddr, const sockaddr* dest, bool useRelay,
                                            void* turnInst, STUN_SENDFUNC sendFunc);
bool StunClient_readBindingRequest(uint32_t threadCtx, StunClientBindReqInfo* info, const StunMsg* req,
                                   bool fromRelay);
// Binding success response for the mapped address (IPv4 or IPv6 only).
bool CreateConnectivityBindingResp(StunMsg* resp, StunMsgId transactionId, const char* username,
                                   const sockaddr* mappedAddr);
// The state of an instance (for tests and logs); -1 for none.
int StunClient_instanceState(uint32_t threadCtx, int instance);
