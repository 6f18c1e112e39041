// Socket-handler requests: the module-2 messages between a client task and the
// task that holds a socket library, the socket options record and the small
// builders that post the requests.
#pragma once

#include "fsm/fsm.h"
#include "netaddr.h"

#include <cstdint>

// ---- signals (module 2, named in the runtime's signal table) ----------------

enum NetSignal : uint32_t {
  NET_Sock_Task_Inited = 0x20000,
  NET_Connect_Req = 0x20001,
  NET_Connect_Cnf = 0x20002,
  NET_Connect_Rej = 0x20003,
  NET_Close_Req = 0x20004,
  NET_Close_Cnf = 0x20005,
  NET_Excpt_Ind = 0x20006,
  NET_Write_Req = 0x20007,
  NET_Write_Cnf = 0x20008,
  NET_Write_Rej = 0x20009,
  NET_Read_Ind = 0x2000a,
  NET_Read_Res = 0x2000b,
  NET_Send_Req = 0x2000c,
  NET_Recv_Ind = 0x2000d,
  NET_Accept_Ind = 0x2000e,
  NET_Accept_Res = 0x2000f,
  NET_Accept_Rej = 0x20010,
  NET_SetNetStackSockOpts_Req = 0x20011,
  NET_SetSockOpts_Req = 0x20012,
  NET_SetSockOpts_Cnf = 0x20013,
  NET_SetSockOpts_Rej = 0x20014,
  NET_Ssl_Req = 0x20015,
  NET_Ssl_Cnf = 0x20016,
  NET_Ssl_Rej = 0x20017,
  NET_FlowControl_Ind = 0x20018,
  NET_Turn_Allocate_Req = 0x20019,
  NET_Turn_Allocate_Cnf = 0x2001a,
  NET_Turn_Allocate_Rej = 0x2001b,
  NET_Turn_CreatePermission_Req = 0x2001c,
  NET_Turn_CreatePermission_Cnf = 0x2001d,
  NET_Turn_CreatePermission_Rej = 0x2001e,
  NET_Turn_Enable = 0x2001f,
  NET_Turn_ChannelBind_Req = 0x20020,
  NET_Turn_ChannelBind_Cnf = 0x20021,
  NET_Turn_ChannelBind_Rej = 0x20022,
  NET_Turn_Release_Req = 0x20023,
  NET_Turn_Release_Cnf = 0x20024,
  NET_Turn_Release_Rej = 0x20025,
};

// ---- reasons and codes ------------------------------------------------------

enum NetConnectRejReason : uint32_t {
  NET_CONNECT_REJ_FAILED = 1,     // creating, binding, connecting or listening failed
  NET_CONNECT_REJ_NO_ENTRY = 2,   // no free socket entry
  NET_CONNECT_REJ_NO_ADDRESS = 3, // answered by the builder itself
  NET_CONNECT_REJ_TIMEOUT = 4,
};

enum NetExcptCode : uint32_t {
  NET_EXCPT_END_OF_STREAM = 0,
  NET_EXCPT_ERROR = 1,
};

enum NetSslRejReason : uint32_t {
  NET_SSL_REJ_HANDSHAKE = 2,
  NET_SSL_REJ_PEER_NAME = 3,
  NET_SSL_REJ_TIMEOUT = 4,
  NET_SSL_REJ_NO_SOCKET = 5,
  NET_SSL_REJ_CONTEXT = 6,
};

enum NetRecvPart : uint32_t {
  NET_RECV_PART_WHOLE = 0,
  NET_RECV_PART_FIRST = 1,
  NET_RECV_PART_MIDDLE = 2,
  NET_RECV_PART_LAST = 3,
};

#define NET_LOCAL_SOCKET_ID_UNDEF 0xffffffffu
#define NET_GLOBAL_SOCKET_ID_UNDEF 0xffffffffu

// ---- records ----------------------------------------------------------------

struct NETId {
  uint32_t dwLocal;   // the requester's own number for the socket
  uint32_t dwGlobal;  // the library's socket id (entry index)
};

// Length of the first complete message in data[0..available), 0 when none is
// complete yet. Frames stream input.
typedef uint32_t (*SockMsgLenCb)(const uint8_t* data, uint32_t available);

struct SockOpts {
  SockMsgLenCb msgLenCb;
  NetAddr bindAddr;
  FsmAddr signalTask;  // {-1, -1}: the requester
  FsmAddr inputTask;   // {-1, -1}: the requester
  uint8_t reuseAddr;
  uint32_t recvBufSize;  // 0: system default
  uint32_t sendBufSize;  // 0: system default
  uint8_t blocking;
  uint8_t* inputBuffer;  // caller-owned, read mode
  uint32_t nso_buflen;
  int32_t recvOffset;    // -1: sizeof(NET_RECV_IND_PARAMS)
  // A datagram socket hands STUN answers that none of our binding
  // transactions awaits to its reader (keep-alive answers) instead of dropping them.
  uint8_t stunAnswersToReader;
};

void SockOpts_init(SockOpts* opts);
void SockOpts_copy(SockOpts* dst, const SockOpts* src);
void SockOpts_setMsgLenCb(SockOpts* opts, SockMsgLenCb cb);
void SockOpts_setReuseAddr(SockOpts* opts, bool reuse);
void SockOpts_setRecvBufSize(SockOpts* opts, uint32_t size);
void SockOpts_setSendBufSize(SockOpts* opts, uint32_t size);
void SockOpts_setBlocking(SockOpts* opts, bool blocking);
void SockOpts_setInputBuffer(SockOpts* opts, uint8_t* buffer, uint32_t size);
void SockOpts_setStunAnswersToReader(SockOpts* opts, bool on);

// Payloads, each beginning with its NETId.
struct NET_CONNECT_REQ {
  NETId id;
  uint8_t connect;  // 1: connect as a client; 0: bound (listening when TCP)
  NetAddr addr;
  uint32_t timeoutSec;
  SockOpts opts;
};
struct NET_CONNECT_CNF {
  NETId id;
  NetAddr local;
};
struct NET_CONNECT_REJ {
  NETId id;
  uint32_t reason;  // NetConnectRejReason
};
struct NET_ID_ONLY {  // Close_Req/Cnf, Write_Cnf/Rej, Read_Res, Accept_Rej, SetSockOpts_Cnf/Rej, TURN answers
  NETId id;
};
struct NET_EXCPT_IND {
  NETId id;
  uint32_t code;  // NetExcptCode
  // Code 0 on a TLS socket whose peer sent no close_notify: data that runs
  // to the end may have lost its last bytes.
  uint8_t noCloseNotify;
};
struct NET_WRITE_REQ {
  NETId id;
  const uint8_t* data;  // stays with the requester until Write_Cnf or Write_Rej
  uint32_t length;
  NetAddr dest;  // undefined for a connected socket
};
struct NET_READ_IND {
  NETId id;
  uint32_t length;
  NetAddr source;  // undefined for stream sockets
  uint32_t offset;  // of the message in the input buffer
};
struct NET_SEND_REQ_PARAMS {
  uint32_t dwLength;
  uint32_t dwOffset;  // the data starts this many bytes after these params
  NetAddr dest;
};
struct NET_SEND_REQ {
  NETId id;
  NET_SEND_REQ_PARAMS params;
};
struct NET_RECV_IND_PARAMS {
  NetAddr source;
  uint32_t length;
  uint32_t part;    // NetRecvPart
  uint32_t offset;  // of the data from the payload start
};
struct NET_RECV_IND {
  NETId id;
  NET_RECV_IND_PARAMS params;
};
struct NET_ACCEPT_IND {
  NETId id;  // dwLocal of the listening socket, dwGlobal of the new one
  NetAddr remote;
  NetAddr local;
};
struct NET_ACCEPT_RES {
  NETId id;
  SockOpts opts;
};
struct NET_SETSOCKOPTS_REQ {
  NETId id;
  SockOpts opts;
};

#define NET_SSL_CAFILE_SIZE 101
#define NET_SSL_KEYPASSWD_SIZE 17
#define NET_SSL_KEYFILE_SIZE 101
#define NET_SSL_CERTFILE_SIZE 101
#define NET_SSL_CIPHERS_SIZE 65
#define NET_SSL_PEERNAME_SIZE 129

struct NET_SSL_REQ {
  NETId id;
  uint8_t verify;
  char caFile[NET_SSL_CAFILE_SIZE];
  char keyPassword[NET_SSL_KEYPASSWD_SIZE];
  char keyFile[NET_SSL_KEYFILE_SIZE];
  char certFile[NET_SSL_CERTFILE_SIZE];
  char cipherList[NET_SSL_CIPHERS_SIZE];
  char peerName[NET_SSL_PEERNAME_SIZE];
};
struct NET_SSL_CNF {
  NETId id;
  uint8_t verified;
  char cipher[NET_SSL_CIPHERS_SIZE];
};
struct NET_SSL_REJ {
  NETId id;
  uint32_t reason;  // NetSslRejReason
};

#define NET_TURN_SERVER_SIZE 256
#define NET_TURN_USER_SIZE 512
#define NET_TURN_PASSWORD_SIZE 512
#define NET_TURN_MAX_PEERS 12

struct NET_TURN_ALLOCATE_REQ {
  NETId id;
  char server[NET_TURN_SERVER_SIZE];
  char user[NET_TURN_USER_SIZE];
  char password[NET_TURN_PASSWORD_SIZE];
  uint8_t msftMode;
  uint8_t evenPort;
  uint32_t token[2];
  uint32_t reliable;
};
struct NET_TURN_ALLOCATE_CNF {
  NETId id;
  NetAddr server;
  NetAddr reflexive;
  NetAddr relayed;
  uint32_t spare;
  uint32_t token[2];
};
struct NET_TURN_CREATEPERMISSION_REQ {
  NETId id;
  uint32_t count;
  NetAddr peers[NET_TURN_MAX_PEERS];
};
struct NET_TURN_ENABLE {
  NETId id;
  uint32_t enable;
};
struct NET_TURN_CHANNELBIND_REQ {
  NETId id;
  NetAddr peer;
};

// ---- data areas -------------------------------------------------------------

// Payload start + the data offset the indication carries.
uint8_t* sockhandler_getRecvData(MsgBuf* recvInd);
// The data area behind the request's params (dwOffset not applied).
uint8_t* sockhandler_getSendData(MsgBuf* sendReq);

// ---- request builders (loop thread, inside a state machine) -----------------
// Each allocates the message for the calling task, fills it and sends it to
// dest, the task that holds the socket library; the result is the send's.

bool sockhandler_connect_req(FsmTask* task, FsmAddr dest, uint32_t dwLocal, const NetAddr* remote,
                             uint32_t timeoutSec, const SockOpts* opts);
bool sockhandler_listen_req(FsmTask* task, FsmAddr dest, uint32_t dwLocal, const NetAddr* local,
                            const SockOpts* opts);
bool sockhandler_close_req(FsmTask* task, FsmAddr dest, uint32_t dwLocal);
bool sockhandler_write_req(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, const uint8_t* data, uint32_t length,
                           const NetAddr* to);
// msg: allocated by the caller with room for NET_SEND_REQ and offset + length bytes.
bool sockhandler_send_req(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, MsgBuf* msg, uint32_t length,
                          uint32_t offset, const NetAddr* to);
bool sockhandler_read_res(FsmTask* task, FsmAddr dest, uint32_t dwGlobal);
bool sockhandler_accept_res(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, uint32_t dwLocal, const SockOpts* opts);
bool sockhandler_accept_rej(FsmTask* task, FsmAddr dest, uint32_t dwGlobal);
bool sockhandler_ssl_req(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, bool verify, const char* caFile,
                         const char* keyPassword, const char* keyFile, const char* certFile, const char* cipherList,
                         const char* peerName);
bool sockhandler_turn_allocate_req(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, const char* server,
                                   const char* user, const char* password, bool msftMode, bool evenPort,
                                   uint32_t token0, uint32_t token1, bool reliable);
bool sockhandler_turn_create_permission_req(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, uint32_t count,
                                            const NetAddr* peers);
bool sockhandler_turn_enable(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, bool enable);
bool sockhandler_turn_channel_bind_req(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, const NetAddr* peer);
bool sockhandler_turn_release_req(FsmTask* task, FsmAddr dest, uint32_t dwGlobal);
