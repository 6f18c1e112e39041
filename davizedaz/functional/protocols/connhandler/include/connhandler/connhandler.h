// The connection handler (species connhandler, 0x80000, one instance): media
// ports in a range, their data both ways, remote binding and freeing. The
// plain functions below post its requests from any thread or act directly.
#pragma once

#include "fsm/fsm.h"
#include "netaddr.h"

#include <cstdint>

enum ConnSignal : uint32_t {
  CONN_Connection_Req = 0x80000,
  CONN_Connection_Cnf = 0x80001,
  CONN_Connection_Rej = 0x80002,
  CONN_Connection_Ind = 0x80003,
  CONN_Connection_Res = 0x80004,
  CONN_Excpt_Ind = 0x80005,
  CONN_Connection_Terminate_Req = 0x80006,
  CONN_Connection_Terminate_Cnf = 0x80007,
  CONN_Release_Port_Req = 0x80008,
  CONN_Tcp_Packet_Send_Req = 0x80009,
  CONN_Packet_Send_Cnf = 0x8000a,
  CONN_Packet_Send_Rej = 0x8000b,
  CONN_Start_Encryption_Req = 0x8000c,
  CONN_Start_Encryption_Cnf = 0x8000d,
  CONN_Start_Encryption_Rej = 0x8000e,
  CONN_Incoming_Packet_Ind = 0x8000f,
  CONN_Config_Req = 0x80010,
  CONN_TCP_Relay_Mode_On = 0x80011,
  CONN_TCP_Relay_Mode_OFF = 0x80012,
  CONN_TCP_Mode_CNF = 0x80013,
  CONN_Allocate_Turn_Socket = 0x80014,
  CONN_SeriAllocate_Turn_Sockets = 0x80015,
  CONN_Bind_Conn_To_Remote = 0x80016,
  CONN_Set_Tos = 0x80017,
  CONN_Set_Data_Cb = 0x80018,
  CONN_Clear_Data_Cb = 0x80019,
  CONN_Set_Peer_Turn_Permission_Req = 0x8001a,
  CONN_Set_Peer_Turn_Permission_Cnf = 0x8001b,
  CONN_Set_Peer_Turn_Permission_Rej = 0x8001c,
  CONN_Enable_Turn_Req = 0x8001d,
  CONN_Enable_Turn_Cnf = 0x8001e,
  CONN_Channel_Bind_Req = 0x8001f,
  CONN_Channel_Release_Req = 0x80020,
  CONN_Socket_Timer_Req = 0x80021,
  CONN_Turn_Timer = 0x80022,
  CONN_Alternate_Res = 0x80023,
  CONN_Set_Comp_Id = 0x80024,
  CONN_Send_STUN_Binding_Req = 0x80025,
  CONN_Send_STUN_Binding_Resp = 0x80026,
  CONN_Cancel_STUN_Binding_Req = 0x80027,
  CONN_Ice_Password_Change_Req = 0x80028,
  CONN_Release_Turn_Allocation_Req = 0x80029,
  CONN_Non_Ice_Keepalive_Req = 0x8002a,
  CONN_Port_Alloc_Complete = 0x8002b,
};

#define CONN_TEXT_SIZE 100
#define CONN_SECRET_SIZE 512
#define CONN_MAX_PORTS 20
#define CONN_INPUT_BUF_SIZE 15120
#define CONN_SECURE_COPY_SIZE 5120
#define CONN_ADDR_TEXT_SIZE 100

// What an allocation reports: one node per port, in the order they opened.
struct ConnListNode {
  int connId;
  int port;
  char local[CONN_ADDR_TEXT_SIZE];
  char reflexive[CONN_ADDR_TEXT_SIZE];
  char relay[CONN_ADDR_TEXT_SIZE];
  ConnListNode* next;
};

struct ConnList {
  ConnListNode* first;
  int allocationId;
  int portCount;
  int missing;
};

typedef void (*ConnPortsAllocatedCb)(void* user, ConnList* list);
typedef void (*ConnDataCb)(void* user, int connId, const uint8_t* bytes, int length);
typedef void (*ConnDataClearedCb)(void* user, int connId);
typedef void (*ConnPortFreedCb)(void* user, int allocationId, int connId, bool last);

struct ConnCallbacks {
  ConnPortsAllocatedCb portsAllocated;
  ConnDataCb dataReceived;
  ConnDataClearedCb dataCleared;
  ConnPortFreedCb portFreed;
};

typedef void (*ConnTerminateDone)(void* user, int allocationId);

struct CONN_ALLOCATE_TURN_SOCKET {
  void* context;
  int allocationId;
  int portsNeeded;
  int lowest;
  int highest;
  uint8_t direct;
  uint8_t forcedPairs;
  ConnCallbacks cb;
};
struct CONN_CONNECTION_CNF {
  int connId;
  char relay[CONN_TEXT_SIZE];
  char reflexive[CONN_TEXT_SIZE];
};
struct CONN_CONNECTION_REJ {
  int connId;
  int reason;
};
struct CONN_CONNECTION_TERMINATE_REQ {
  int allocationId;
  ConnTerminateDone done;
};
struct CONN_RELEASE_PORT_REQ {
  int allocationId;
  int port;
};
struct CONN_CONFIG_REQ {
  char local[CONN_TEXT_SIZE];
  int ipVersion;
  char user[CONN_SECRET_SIZE];
  char password[CONN_SECRET_SIZE];
  uint8_t turnInUse;
  uint8_t tls;
};
struct CONN_BIND_CONN_TO_REMOTE {
  int connId;
  char ip[CONN_TEXT_SIZE];
  int port;
};
struct CONN_SET_TOS {
  int connId;
  int tos;
};
struct CONN_INCOMING_PACKET_IND {
  int connId;
  uint8_t data[CONN_INPUT_BUF_SIZE];
  int length;
};
struct CONN_SET_PEER_TURN_PERMISSION_REQ {
  NetAddr peers[12];
  int count;
  int connId;
};
struct CONN_CHANNEL_BIND_REQ {
  int connId;
  char peer[CONN_TEXT_SIZE];
};
struct CONN_PORT_ALLOC_COMPLETE {
  int unused;
};
struct CONN_CONNECTION_REQ {
  int connId;
  int localPort;
  NetAddr remote;
  int remotePort;
  uint8_t stream;
  uint8_t server;
  ConnCallbacks cb;
};
struct CONN_CONNECTION_IND {
  int listenLocalId;
  int newGlobalId;
  NetAddr remote;
};
struct CONN_CONNECTION_RES {
  int localId;
  int globalId;
  int connId;
};
struct CONN_SET_DATA_CB {
  void* user;
  int connId;
  ConnDataCb data;
  ConnDataClearedCb cleared;
};
struct CONN_TCP_PACKET_SEND_REQ {
  int connId;
  char dest[CONN_TEXT_SIZE];
  uint8_t data[CONN_SECURE_COPY_SIZE];
  int length;
  uint8_t forceSecure;
};
struct CONN_START_ENCRYPTION_REQ {
  int connId;
  char peerName[CONN_TEXT_SIZE];
};
struct CONN_ALTERNATE_RES {
  int connId;
  NetAddr alternate;
};

// Messages to the ICE state machine.
#define ICE_STUN_Binding_Request_Ind 0x9000du
#define ICE_STUN_Binding_Cnf 0x9000eu
#define ICE_USERNAME_SIZE 260

struct ICE_STUN_BINDING_REQUEST_IND {
  int userValue1;  // the connection the request arrived on
  int userValue2;
  char username[ICE_USERNAME_SIZE];
  uint32_t priority;
  uint8_t useCandidate;
  uint8_t iceControlling;
  uint8_t iceControlled;
  uint64_t tieBreaker;
  uint8_t fromRelay;
  uint8_t transactionId[12];
  NetAddr source;
  NetAddr destination;
  uint16_t componentId;
};

extern const SPEC_DESC connhandler_specDesc;

// Plain functions (any thread).
// The next allocation id: 1000, 1001, ... (never 0); -1 while the handler is stopped.
int connhandler_next_allocation_id();
bool allocate_media_ports(void* context, const ConnCallbacks* cb, int allocationId, int portsNeeded, int lowest,
                          int highest, bool forcedPairs);
bool connhandler_allocate_ports(void* context, const ConnCallbacks* cb, int allocationId, int portsNeeded,
                                int lowest, int highest);
bool connhandler_connection_free(int allocationId, ConnTerminateDone done);
bool connhandler_connection_free_one_port(int allocationId, int port);
bool connhandler_config_req(const char* local, int ipVersion, const char* user, const char* password, bool turnInUse,
                            bool tls);
void connhandler_set_turn_server(const char* server, bool secure);
// The name a TLS TURN server's certificate must carry (the configured host
// name or SRV target the server's address came from); empty: the address text.
void connhandler_set_turn_server_name(const char* name);
bool connhandler_configure(const char* local, int ipVersion, const char* server, const char* user,
                           const char* password, bool turnInUse, bool tls);
void connhandler_set_local_ip(const char* text);
void connhandler_set_ipv6(bool ipv6);
bool connhandler_set_tos(int connId, int tos);
bool connhandler_bind_conn_to_remote(int connId, const char* ip, int port);
// Binds a TURN channel to the peer (null: the connection's remote) once the
// permission is in place.
bool connhandler_channel_bind_req(int connId, const char* peer);
// True when the connection's media goes through its TCP or TLS leg's relay
// (the leg's TURN relaying is on).
bool connhandler_relaying(int connId);
// Sends on the caller's thread; false when the connection or its
// destination is unknown.
bool connhandler_send_data(int connId, const char* dest, const uint8_t* bytes, int length);
// A connection of its own (not a media allocation): a listening stream
// socket without remote text, a stream client, or a datagram client
// (confirmed at once). reply: the owner of its events (null: none); cb: the
// ports-allocated, data and port-freed callbacks of a stream client.
bool connhandler_connection_req(int connId, int localPort, const char* remote, int remotePort, bool datagram,
                                const FsmAddr* reply, const ConnCallbacks* cb);
// The data callback of a connection: cleared (its cleared function is called;
// data then goes to the owner), or released with the TURN channel.
bool connhandler_clear_data_cb(int connId);
bool connhandler_channel_release_req(int connId);
bool connhandler_tcp_relay_mode_on();
bool connhandler_tcp_relay_mode_off();
// TLS on a stream connection. peerName: the name the server's certificate
// must carry (an XMPP domain); null or empty: the TURN server's name. An
// unverified chain or name is refused with CONN_Start_Encryption_Rej.
bool connhandler_start_encryption_req(int connId, const char* peerName = nullptr);
bool connhandler_send_tcp_packet(int connId, const uint8_t* bytes, int length);
bool connhandler_enable_turn_req(int connId);
