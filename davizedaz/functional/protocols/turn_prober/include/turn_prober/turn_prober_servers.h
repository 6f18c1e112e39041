// The TURN prober's table of candidate servers: filled from one configured
// server (literal address, SRV name or host name) or from the media engine's
// list, read back, printed and named; the bandwidth report text and the audit
// notice shared by the connection handler and the prober.
#pragma once

#include "fsm/fsm.h"
#include "netaddr.h"

#include <string>

#define TP_MAX_SERVERS 25
#define TP_HOST_SIZE 100
#define TP_DEFAULT_PORT 3478
#define TP_DEFAULT_TLS_PORT 5349

enum TpTransport { TP_UDP = 1, TP_TCP = 2, TP_TLS = 3, TP_ALL = 4 };

// The list record exchanged with the exported methods.
struct TurnServerListEntry {
  char host[TP_HOST_SIZE];
  int32_t port;
  int32_t ipv6;
  int32_t transport;
};
struct TurnServerList {
  TurnServerListEntry entries[TP_MAX_SERVERS];
  int32_t count;
};

struct TpServerTable {
  NetAddr addr[TP_MAX_SERVERS];
  int secure[TP_MAX_SERVERS];
  // The name a TLS server's certificate must carry: the host name or SRV
  // target the address came from, or the address text itself.
  char name[TP_MAX_SERVERS][TP_HOST_SIZE];
  int count;
  int current;  // index of the server in use, -1 before any check
  int mode;     // TpTransport
};

void turn_prober_clear_table(TpServerTable* t);
bool turn_prober_set_server(TpServerTable* t, const char* text, int ipVersion, int mode);
void turn_prober_set_server_list(TpServerTable* t, const TurnServerList* list);
// Fills the record; returns the current index when below the count, else -1.
int turn_prober_read_server_list(const TpServerTable* t, TurnServerList* out);
bool turn_prober_add_literal(TpServerTable* t, const char* text);
bool turn_prober_add_srv(TpServerTable* t, const char* text, int ipVersion);
bool turn_prober_add_a_records(TpServerTable* t, const char* text, int ipVersion);
std::string turn_prober_host_part(const char* text);
int turn_prober_port_part(const char* text);
std::string turn_prober_transport_name(const TpServerTable* t);
const char* turn_prober_mode_name(int mode);
void turn_prober_dump_server_list(const TpServerTable* t);
std::string turn_prober_bandwidth_report(const TpServerTable* t, int kbps);
// A probe packet that came back: "seq;sent-ms;length;DATA;..." split at ';'
// into at most five fields. False (seq and sentAt 0) unless there are five.
bool turn_prober_read_probe_packet(const uint8_t* data, size_t length, int* seq, uint32_t* sentAt);
// An audit notice: to the call state machine when the task's runtime has one,
// printed otherwise (and always without a task).
void turn_prober_send_audit_log(FsmTask* task, const char* text);
