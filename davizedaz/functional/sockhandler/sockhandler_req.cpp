// Socket-handler request builders, SockOpts setters and the data areas of the
// send and receive messages.
#include "sockhandler/sockhandler.h"

#include "kqclib_string.h"

#include <cstring>

// Packs requests for the socket library into message buffers, sends them to a destination task,
// and locates the data inside send and receive messages. Most builders take a cleared buffer from
// newMsg, set the ids they know and pass it to send; sockhandler_send_req instead fills in the
// header of a buffer made by the caller. Connect, listen and close name a socket by dwLocal, the
// other requests by dwGlobal, and accept_res carries both. A bool result tells whether the message
// was sent, not whether the socket operation worked. SockOpts_init overwrites the whole record, so
// it has to come before the setters.
void SockOpts_init(SockOpts* opts) {
  memset(opts, 0, sizeof *opts);
  NetAddr_init(&opts->bindAddr);
  opts->signalTask = FsmAddr{FSM_NO_ID, FSM_NO_ID};
  opts->inputTask = FsmAddr{FSM_NO_ID, FSM_NO_ID};
  opts->recvOffset = -1;
}

void SockOpts_copy(SockOpts* dst, const SockOpts* src) { *dst = *src; }
void SockOpts_setMsgLenCb(SockOpts* opts, SockMsgLenCb cb) { opts->msgLenCb = cb; }
void SockOpts_setReuseAddr(SockOpts* opts, bool reuse) { opts->reuseAddr = reuse ? 1 : 0; }
void SockOpts_setRecvBufSize(SockOpts* opts, uint32_t size) { opts->recvBufSize = size; }
void SockOpts_setSendBufSize(SockOpts* opts, uint32_t size) { opts->sendBufSize = size; }
void SockOpts_setBlocking(SockOpts* opts, bool blocking) { opts->blocking = blocking ? 1 : 0; }
void SockOpts_setStunAnswersToReader(SockOpts* opts, bool on) { opts->stunAnswersToReader = on ? 1 : 0; }
// The library reads incoming data straight into this memory, so it has to stay valid for as long
// as the socket uses it. A socket is opened or accepted in read mode only when both the buffer and
// its size are non-zero.
void SockOpts_setInputBuffer(SockOpts* opts, uint8_t* buffer, uint32_t size) {
  opts->inputBuffer = buffer;
  opts->nso_buflen = size;
}

// params.offset counts from the start of the payload, not from the end of the NET_RECV_IND header:
// with offset 136 the data starts at payload + 136.
uint8_t* sockhandler_getRecvData(MsgBuf* recvInd) {
  uint8_t* payload = static_cast<uint8_t*>(fsm_msgData(recvInd));
  return payload + reinterpret_cast<const NET_RECV_IND*>(payload)->params.offset;
}

// The data area begins right behind the NET_SEND_REQ header, and params.dwOffset counts from here:
// with dwOffset 12 the first byte to send is at this pointer + 12. The buffer needs room for
// header, offset and length together, or the library refuses the message.
uint8_t* sockhandler_getSendData(MsgBuf* sendReq) {
  return static_cast<uint8_t*>(fsm_msgData(sendReq)) + sizeof(NET_SEND_REQ);
}

namespace {

// T needs an id member. Both ids are set to undefined after the clearing, because a dwGlobal left
// at 0 would name the first entry of the socket table.
template <class T>
T* newMsg(FsmTask* task, MsgBuf** buf) {
  *buf = fsm_getBuf(task, sizeof(T));
  T* p = static_cast<T*>(fsm_msgData(*buf));
  memset(p, 0, sizeof(T));
  p->id.dwLocal = NET_LOCAL_SOCKET_ID_UNDEF;
  p->id.dwGlobal = NET_GLOBAL_SOCKET_ID_UNDEF;
  return p;
}

// The address is verified before the send, and that answer decides whether a failed send frees buf
// here. Callers must not touch buf after this call, whatever it returns.
bool send(FsmTask* task, uint32_t signal, FsmAddr dest, MsgBuf* buf) {
  bool valid = fsm_verifyAddr(task->globData, dest);
  if (fsm_sendMsg(task, signal, dest.specId, dest.instance, buf)) return true;
  if (!valid) sys_freeBuf(buf);  // a refused destination leaves the buffer with us
  return false;
}

// Shared by connect and listen, told apart by the connect flag. Without an address the rejection
// goes to task->self, so the caller gets its NET_Connect_Rej as a message, as it would from the
// library; true then means that this rejection was sent.
bool openReq(FsmTask* task, FsmAddr dest, uint32_t dwLocal, const NetAddr* addr, bool connect, uint32_t timeoutSec,
             const SockOpts* opts) {
  MsgBuf* buf;
  if (!addr) {
    // Nothing for the library to open: answer the caller at once.
    NET_CONNECT_REJ* rej = newMsg<NET_CONNECT_REJ>(task, &buf);
    rej->id.dwLocal = dwLocal;
    rej->reason = NET_CONNECT_REJ_NO_ADDRESS;
    return send(task, NET_Connect_Rej, task->self, buf);
  }
  NET_CONNECT_REQ* req = newMsg<NET_CONNECT_REQ>(task, &buf);
  req->id.dwLocal = dwLocal;
  req->connect = connect ? 1 : 0;
  req->addr = *addr;
  req->timeoutSec = connect ? timeoutSec : 0;
  // Zeroed options are not the defaults: recvOffset 0 would be taken as a wish, while the -1 from
  // SockOpts_init keeps the library's own offset. So a request without opts still runs the init.
  if (opts) SockOpts_copy(&req->opts, opts);
  else SockOpts_init(&req->opts);
  return send(task, NET_Connect_Req, dest, buf);
}

bool idOnly(FsmTask* task, uint32_t signal, FsmAddr dest, uint32_t dwLocal, uint32_t dwGlobal) {
  MsgBuf* buf;
  NET_ID_ONLY* m = newMsg<NET_ID_ONLY>(task, &buf);
  m->id.dwLocal = dwLocal;
  m->id.dwGlobal = dwGlobal;
  return send(task, signal, dest, buf);
}

}  // namespace

bool sockhandler_connect_req(FsmTask* task, FsmAddr dest, uint32_t dwLocal, const NetAddr* remote,
                             uint32_t timeoutSec, const SockOpts* opts) {
  return openReq(task, dest, dwLocal, remote, true, timeoutSec, opts);
}

bool sockhandler_listen_req(FsmTask* task, FsmAddr dest, uint32_t dwLocal, const NetAddr* local,
                            const SockOpts* opts) {
  return openReq(task, dest, dwLocal, local, false, 0, opts);
}

// The library looks for dwLocal together with the socket's signal task, species and instance, so
// the close has to come from that very task.
bool sockhandler_close_req(FsmTask* task, FsmAddr dest, uint32_t dwLocal) {
  return idOnly(task, NET_Close_Req, dest, dwLocal, NET_GLOBAL_SOCKET_ID_UNDEF);
}

// The message carries the data pointer, not the bytes. The memory has to stay unchanged until
// NET_Write_Cnf arrives, as the library may write it in several pieces. A null to leaves dest
// unset, which suits a stream or a connected datagram socket.
bool sockhandler_write_req(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, const uint8_t* data, uint32_t length,
                           const NetAddr* to) {
  MsgBuf* buf;
  NET_WRITE_REQ* m = newMsg<NET_WRITE_REQ>(task, &buf);
  m->id.dwGlobal = dwGlobal;
  m->data = data;
  m->length = length;
  if (to) m->dest = *to;
  else NetAddr_init(&m->dest);
  return send(task, NET_Write_Req, dest, buf);
}

// The caller has already put the bytes at sockhandler_getSendData(msg) + offset; here just the
// header is filled in. The message goes with the call and must not be used afterwards.
bool sockhandler_send_req(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, MsgBuf* msg, uint32_t length,
                          uint32_t offset, const NetAddr* to) {
  NET_SEND_REQ* m = static_cast<NET_SEND_REQ*>(fsm_msgData(msg));
  m->id.dwLocal = NET_LOCAL_SOCKET_ID_UNDEF;
  m->id.dwGlobal = dwGlobal;
  m->params.dwLength = length;
  m->params.dwOffset = offset;
  if (to) m->params.dest = *to;
  else NetAddr_init(&m->params.dest);
  return send(task, NET_Send_Req, dest, msg);
}

bool sockhandler_read_res(FsmTask* task, FsmAddr dest, uint32_t dwGlobal) {
  return idOnly(task, NET_Read_Res, dest, NET_LOCAL_SOCKET_ID_UNDEF, dwGlobal);
}

// dwLocal becomes the accepted socket's local id, the one a later sockhandler_close_req has to
// give.
bool sockhandler_accept_res(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, uint32_t dwLocal, const SockOpts* opts) {
  MsgBuf* buf;
  NET_ACCEPT_RES* m = newMsg<NET_ACCEPT_RES>(task, &buf);
  m->id.dwLocal = dwLocal;
  m->id.dwGlobal = dwGlobal;
  if (opts) SockOpts_copy(&m->opts, opts);
  else SockOpts_init(&m->opts);
  return send(task, NET_Accept_Res, dest, buf);
}

bool sockhandler_accept_rej(FsmTask* task, FsmAddr dest, uint32_t dwGlobal) {
  return idOnly(task, NET_Accept_Rej, dest, NET_LOCAL_SOCKET_ID_UNDEF, dwGlobal);
}

bool sockhandler_ssl_req(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, bool verify, const char* caFile,
                         const char* keyPassword, const char* keyFile, const char* certFile, const char* cipherList,
                         const char* peerName) {
  MsgBuf* buf;
  NET_SSL_REQ* m = newMsg<NET_SSL_REQ>(task, &buf);
  m->id.dwGlobal = dwGlobal;
  m->verify = verify ? 1 : 0;
  // A null argument is replaced before the copy, so kqclib_strcpy gets a valid source, and the
  // destination size bounds the copy.
  kqclib_strcpy(m->caFile, sizeof m->caFile, caFile ? caFile : "");
  kqclib_strcpy(m->keyPassword, sizeof m->keyPassword, keyPassword ? keyPassword : "");
  kqclib_strcpy(m->keyFile, sizeof m->keyFile, keyFile ? keyFile : "");
  kqclib_strcpy(m->certFile, sizeof m->certFile, certFile ? certFile : "");
  kqclib_strcpy(m->cipherList, sizeof m->cipherList, cipherList ? cipherList : "");
  kqclib_strcpy(m->peerName, sizeof m->peerName, peerName ? peerName : "");
  return send(task, NET_Ssl_Req, dest, buf);
}

bool sockhandler_turn_allocate_req(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, const char* server,
                                   const char* user, const char* password, bool msftMode, bool evenPort,
                                   uint32_t token0, uint32_t token1, bool reliable) {
  MsgBuf* buf;
  NET_TURN_ALLOCATE_REQ* m = newMsg<NET_TURN_ALLOCATE_REQ>(task, &buf);
  m->id.dwGlobal = dwGlobal;
  kqclib_strcpy(m->server, sizeof m->server, server ? server : "");
  kqclib_strcpy(m->user, sizeof m->user, user ? user : "");
  kqclib_strcpy(m->password, sizeof m->password, password ? password : "");
  m->msftMode = msftMode ? 1 : 0;
  m->evenPort = evenPort ? 1 : 0;
  m->token[0] = token0;
  m->token[1] = token1;
  m->reliable = reliable ? 1 : 0;
  return send(task, NET_Turn_Allocate_Req, dest, buf);
}

bool sockhandler_turn_create_permission_req(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, uint32_t count,
                                            const NetAddr* peers) {
  MsgBuf* buf;
  NET_TURN_CREATEPERMISSION_REQ* m = newMsg<NET_TURN_CREATEPERMISSION_REQ>(task, &buf);
  m->id.dwGlobal = dwGlobal;
  // The record holds twelve peers; never copy past it.
  if (count > NET_TURN_MAX_PEERS) count = NET_TURN_MAX_PEERS;
  // Null peers give count 0, which also keeps the loop below from reading through the pointer.
  m->count = peers ? count : 0;
  for (uint32_t i = 0; i < m->count; ++i) m->peers[i] = peers[i];
  return send(task, NET_Turn_CreatePermission_Req, dest, buf);
}

bool sockhandler_turn_enable(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, bool enable) {
  MsgBuf* buf;
  NET_TURN_ENABLE* m = newMsg<NET_TURN_ENABLE>(task, &buf);
  m->id.dwGlobal = dwGlobal;
  m->enable = enable ? 1 : 0;
  return send(task, NET_Turn_Enable, dest, buf);
}

bool sockhandler_turn_channel_bind_req(FsmTask* task, FsmAddr dest, uint32_t dwGlobal, const NetAddr* peer) {
  MsgBuf* buf;
  NET_TURN_CHANNELBIND_REQ* m = newMsg<NET_TURN_CHANNELBIND_REQ>(task, &buf);
  m->id.dwGlobal = dwGlobal;
  if (peer) m->peer = *peer;
  else NetAddr_init(&m->peer);
  return send(task, NET_Turn_ChannelBind_Req, dest, buf);
}

bool sockhandler_turn_release_req(FsmTask* task, FsmAddr dest, uint32_t dwGlobal) {
  return idOnly(task, NET_Turn_Release_Req, dest, NET_LOCAL_SOCKET_ID_UNDEF, dwGlobal);
}
