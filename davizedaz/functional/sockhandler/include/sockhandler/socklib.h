// Socket library: up to 100 GIO sockets owned by one state-machine task,
// driven by the socket-handler requests and reported back as messages. All of
// it runs on the task's loop thread, except SOCKLIB_UdpSendTo/SOCKLIB_TcpSend.
#pragma once

#include "sockhandler/sockhandler.h"
#include "sockhandler/turnclient.h"

#include <gio/gio.h>
#include <openssl/ssl.h>

#include <cstdint>

#include <pthread.h>

#define SOCKLIB_MAX_ENTRIES 100
// Largest payload of an input message.
#define HUGEBUF 1728
#define SOCKLIB_BIG_DATAGRAM 65535
// Default and least receive offset: the whole NET_Recv_Ind record.
#define SOCKLIB_RECV_OFFSET ((uint32_t)sizeof(NET_RECV_IND))
#define SOCKLIB_SSL_HANDSHAKE_MS 5000

enum SockStatus : uint32_t {
  KQNET_SOCK_EVENT_READ = 0x001,
  KQNET_SOCK_EVENT_WRITE = 0x002,
  KQNET_SOCK_EVENT_ACCEPT = 0x004,
  KQNET_SOCK_EVENT_CONNECT = 0x008,
  KQNET_SOCK_EVENT_CONNECT_ERR = 0x010,
  KQNET_SOCK_WAIT_CONNECT = 0x020,
  KQNET_SOCK_WAIT_WRITE = 0x040,
  KQNET_SOCK_WAIT_ACCEPT = 0x080,
  KQNET_SOCK_WAIT_READ = 0x100,
  KQNET_SOCK_WAIT_SSL = 0x200,
};
#define KQNET_SOCK_DRIVER_STATUS_FLAGS 0x01fu

// Results of socket reads and writes besides a count.
enum SockIoResult { SOCK_IO_ERROR = -1, SOCK_IO_AGAIN = -3, SOCK_IO_EOF = -4 };

struct SockInputBuffer {
  uint8_t* buf;
  uint32_t wSize;
  uint32_t wStored;
};

// Repeated errors are logged at counts 1, 4, 16, ...
struct ErrorCount {
  int lastCode;
  int count;
  int threshold;
};
bool ErrorCount_shouldPrintError(ErrorCount* e, int code);

struct SocklibCtx;

// The TURN side of one socket entry (STUN/TURN glue).
struct TurnCtx {
  uint8_t allocated;       // incoming packets are demultiplexed
  uint8_t relaying;        // relayed direct sends go through the TURN server
  uint8_t msftMode;
  int instance;            // TURN client instance, -1 none
  uint8_t channelRequested;
  uint8_t channelBound;
  uint8_t activeDest;      // Microsoft mode: relayed sends go to the server unframed
  uint16_t channel;
  NetAddr server;          // the active TURN server, once known
  TurnCallBackData result;
  FsmAddr requester;
  NETId id;
  SocklibCtx* lib;
  int entry;
};

struct SockListEntry {
  SockListEntry* next;  // watched list
  GSocket* sock;        // null: the entry is free
  uint32_t status;
  int index;
  SocklibCtx* ctx;
  bool watched;
  uint32_t generation;  // counts the sockets the slot has held: stale events are told apart
};

struct SockEntry {
  uint32_t dwLocal;
  uint32_t dwGlobal;
  FsmAddr signalTask;
  FsmAddr inputTask;
  SockMsgLenCb pCompleteMsgCB;
  bool polled;  // registered in the context's epoll set with watchCond
  GIOCondition watchCond;
  bool handlingInput;
  bool deliveringNow;  // a read indication is being handled inside the socket event
  uint8_t burstRest;   // readiness reports to take one datagram each before trying a burst again
  uint8_t burstMisses; // bursts in a row whose second read found nothing
  bool waitAcceptRes;
  bool stunAnswersToReader;  // unawaited STUN answers go to the reader
  int eProto;
  bool bClient;
  MsgBuf* outHead;  // output queue of NET_Send_Req / NET_Write_Req
  bool readMode;
  SockInputBuffer input;
  uint32_t lastIndLen;
  uint32_t wRecvOffset;
  ErrorCount sendErr;
  ErrorCount recvErr;
  uint32_t lastPendingSize;
  uint32_t connectTimeoutSec;
  GSource* connectTimeoutSource;
  int readResPending;
  bool deferredFree;
  SSL_CTX* sslCtx;
  SSL* ssl;
  bool handshaking;
  GSource* handshakeTimer;
  char peerName[NET_SSL_PEERNAME_SIZE];
  MsgBuf* pRecvIndMsgBuf;
  uint32_t recvStored;  // bytes gathered in pRecvIndMsgBuf
  uint32_t iWrittenBytesOfCurrentBuffer;
  TurnCtx turn;
};

struct SockMap {
  SockEntry* entries;
  SockListEntry* slots;
  SockListEntry* watched;
  int iMaxEntries;
  int nextAlloc;
};

struct SocklibCtx {
  SockMap map;
  FsmAddr owner;
  GlobData* glob;
  GMainContext* mainCtx;
  // Every socket of the context in one epoll set, which is the loop's single
  // descriptor for them: the loop's poll does not grow with the ports.
  int epollFd;
  GSource* epollSource;
  uint8_t* bigBuf;
  // Guards the socket and TLS pointers the direct senders take a reference to
  // (a plain pthread mutex, which ThreadSanitizer sees).
  pthread_mutex_t tableLock;
};

void SOCKLIB_init(SocklibCtx* ctx, int entries, FsmTask* owner);
void SOCKLIB_destroy(SocklibCtx* ctx);
// Executes one request; frees the message unless it was queued for output.
void SOCKLIB_processMessage(SocklibCtx* ctx, MsgBuf* msg);
bool SOCKLIB_SetTos(SocklibCtx* ctx, uint32_t dwGlobal, int value);
bool SOCKLIB_UdpSendTo(SocklibCtx* ctx, uint32_t dwGlobal, const uint8_t* data, uint32_t length, uint32_t offset,
                       const NetAddr* dest, bool relay);
bool SOCKLIB_TcpSend(SocklibCtx* ctx, uint32_t dwGlobal, const uint8_t* data, uint32_t length, const NetAddr* dest,
                     bool relay);
GSocketAddress* SOCKLIB_socketAddressFromNetAddr(const NetAddr* a);
void SOCKLIB_netAddrFromSocketAndAddress(GSocket* sock, GSocketAddress* address, NetAddr* out);

// Signals of the table dump and a spare one.
#define SOCKLIB_SIG_DUMP 0x70000u
#define SOCKLIB_SIG_SPARE 0x70001u

// ---- STUN/TURN glue ----------------------------------------------------------
// The TURN client of the process (context 0): 50 instances, 50 ms tick, "rumb".
void sockstun_turnInit();
void sockstun_turnTick();
void sockstun_turnTerm();
// Sends the TURN client's requests of a socket. The default sends the datagram
// straight from the socket; the connection handler registers its own.
// redirect: the request goes to an alternate server the last one named.
typedef void (*SOCKSTUN_RAW_SEND)(SocklibCtx* lib, uint32_t dwGlobal, const uint8_t* data, uint32_t length,
                                  const sockaddr* dest, bool redirect);
void sockstun_setRawSend(SOCKSTUN_RAW_SEND fn);
// An incoming Binding request on a socket (the connection handler's entry),
// with its raw bytes (for MESSAGE-INTEGRITY) and whether it came through the
// socket's TURN relay.
typedef void (*SOCKSTUN_STUN_REQUEST)(SocklibCtx* lib, uint32_t dwGlobal, const StunMsg* request,
                                      const uint8_t* raw, uint32_t rawLen, const NetAddr* source, bool fromRelay);
void sockstun_setStunRequestHandler(SOCKSTUN_STUN_REQUEST fn);
// Stream sends of the glue (TCP and TLS relays): bytes sent, -4 zero bytes
// sent, -3 would block, -1 error.
int send_data_on_tcp_socket(GSocket* sock, const uint8_t* data, uint32_t length);
int sockstun_tlsSend(SSL* ssl, GSocket* sock, const uint8_t* data, uint32_t length);
int send_reliably(GSocket* sock, SSL* ssl, const uint8_t* data, uint32_t length);
// One STUN message taken from a relayed stream (or any packet of a socket):
// relayed media to deliver (inner offset and length, the peer as source), or
// consumed by the TURN or binding client.
enum SockstunDemux { SOCKSTUN_WHOLE = 0, SOCKSTUN_DELIVER = 1, SOCKSTUN_CONSUMED = 2 };
int sockstun_handleIncomingStun(SocklibCtx* ctx, uint32_t dwGlobal, const uint8_t* data, uint32_t length,
                                NetAddr* source, uint32_t* innerOffset, uint32_t* innerLength);
// The socket's relayed sends go through its TURN server (any thread).
bool sockstun_isRelaying(SocklibCtx* ctx, uint32_t dwGlobal);
// ChannelData with this channel number is taken on the socket.
bool sockstun_channelAccepted(SocklibCtx* ctx, uint32_t dwGlobal, uint16_t channel);
// A relay reached over TCP without a TURN exchange.
void socklib_FakeTurnAllocation(SocklibCtx* ctx, uint32_t dwGlobal, uint32_t dwLocal, FsmAddr requester);

// The SOCKHANDLER species (0x20000): one state, "Ready", holding one library.
// Start-up does not register it.
extern const SPEC_DESC sockhandler_specDesc;
// The library inside a SOCKHANDLER instance's private data (loop thread).
SocklibCtx* sockhandler_libraryOf(void* privData);
