// The connection handler's STUN work for ICE: the records of the checks ICE
// asks for and of their results, and the handler's side of them.
#pragma once

#include "connhandler/connhandler.h"
#include "stunlib.h"

#include <sys/socket.h>

#include <cstdint>

#define CONN_ICE_USERNAME_SIZE 257
#define CONN_ICE_PASSWORD_SIZE 512
#define CONN_ICE_MAX_INSTANCES 10

// CONN_Send_STUN_Binding_Req: ICE instance -> handler.
struct CONN_SEND_STUN_BINDING_REQ {
  int connId[3];  // sent on the first; the second and third are echoed
  sockaddr_storage destination;
  sockaddr_storage source;
  int componentId;
  uint8_t useRelay;
  char username[CONN_ICE_USERNAME_SIZE];
  char password[CONN_ICE_PASSWORD_SIZE];
  uint32_t priority;
  uint8_t useCandidate;
  uint8_t iceControlling;
  uint8_t iceControlled;
  uint32_t tieBreaker[2];  // low word first
  uint8_t transactionId[12];
};

// CONN_Send_STUN_Binding_Resp: ICE instance -> handler. The trailing code is
// 200 for a success response or 487 for a role conflict.
struct CONN_SEND_STUN_BINDING_RESP {
  int connId[2];
  uint8_t transactionId[12];
  char username[CONN_ICE_USERNAME_SIZE];
  char password[CONN_ICE_PASSWORD_SIZE];
  sockaddr_storage mapped;
  sockaddr_storage destination;
  uint8_t fromRelay;
  uint16_t responseCode;
};

struct CONN_CANCEL_STUN_BINDING_REQ {
  uint8_t transactionId[12];
};

struct CONN_ICE_PASSWORD_CHANGE_REQ {
  int key;  // the ICE instance
  char password[CONN_ICE_PASSWORD_SIZE];
};

// ICE_STUN_Binding_Cnf: handler -> the ICE instance that asked for the check.
struct ICE_STUN_BINDING_CNF {
  int connId[3];
  uint16_t responseCode;
  uint8_t transactionId[12];
  sockaddr_storage source;
  sockaddr_storage destination;
  sockaddr_storage mapped;
};
